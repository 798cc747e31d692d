// Sends one sensor one task (its text as the platform's tasking takes it) and prints the
// answer. The answer comes back on the organization's own live stream, which the first
// request starts and Close ends.
#include <chrono>
#include <cstdio>

#include "base/json.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/sensor.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <sensor id> <task>\n", argv[0]);
    return 2;
  }
  auto org = halvora::NewOrganizationFromClientOptions(halvora::ClientOptions{}, nullptr);
  if (!org) {
    std::fprintf(stderr, "no client: %s\n", org.error().Text().c_str());
    return 1;
  }
  // Tasking needs an investigation id: the platform routes the answers back under it.
  (*org)->WithInvestigationID("task-example");
  halvora::Sensor sensor = (*org)->GetSensor(argv[1]);
  if (sensor.LastError) {
    std::fprintf(stderr, "no such sensor: %s\n", sensor.LastError->Text().c_str());
    return 1;
  }
  halvora::SimpleRequestOptions wait;
  wait.Timeout = std::chrono::seconds(60);
  auto answer = sensor.SimpleRequest(argv[2], wait);
  (*org)->Close();
  if (!answer) {
    std::fprintf(stderr, "no answer: %s\n", answer.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", base::WriteJSON(*answer).c_str());
  return 0;
}
