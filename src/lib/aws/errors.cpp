/*
 * Turns a failed AWS answer into one base::Error that carries a readable text, the HTTP status and
 * a ServiceError detail. ResponseError reads code, message and request ID from an XML or JSON
 * body, fills gaps from headers and finally from the status. ErrorCode later gets the code back
 * out of that detail, so callers can compare codes without parsing text.
 */
#include "lib/aws/errors.h"

#include <fmt/format.h>

#include "base/json.h"
#include "lib/aws/xml.h"

namespace aws {
namespace {

std::string jsonText(const base::Object& o, std::string_view key) {
  auto it = o.find(key);
  // A value that is not a string counts as absent, so the caller's fallback to another key still
  // applies.
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// "com.amazonaws.sqs#QueueDoesNotExist" and "AccessDenied:http://..." name their code in
// the middle.
std::string bareCode(std::string code) {
  if (auto hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  if (auto colon = code.find(':'); colon != std::string::npos) code.erase(colon);
  return code;
}

}  // namespace

std::string_view ErrorCode(const base::Error& err) {
  const ServiceError* se = AsServiceError(err);
  // The view points into the error's detail and must not outlive it; an error without a
  // ServiceError gives an empty view.
  return se ? std::string_view(se->Code) : std::string_view();
}

std::string CodeFromStatus(int status) {
  switch (status) {
    case 304:
      return "NotModified";
    case 400:
      return "BadRequest";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 412:
      return "PreconditionFailed";
    default:
      break;
  }
  std::string code;
  // Dropping blanks and hyphens makes "Service Unavailable" into "ServiceUnavailable"; a status
  // without a text, such as 599, becomes "HTTP599".
  for (char c : net::StatusText(status)) {
    if (c != ' ' && c != '-') code.push_back(c);
  }
  return code.empty() ? fmt::format("HTTP{}", status) : code;
}

base::Error ResponseError(std::string_view operation, const net::HTTPResponse& resp,
                          ErrorBody form) {
  auto se = std::make_shared<ServiceError>();
  se->Status = resp.Status;
  if (form == ErrorBody::kXML) {
    // A body that does not parse, such as the empty one of a HEAD answer, leaves the fields empty
    // for the fallbacks below.
    if (auto fields = xml::ParseError(resp.Body)) {
      se->Code = std::move(fields->Code);
      se->Message = std::move(fields->Message);
      se->RequestID = std::move(fields->RequestID);
    }
    if (se->RequestID.empty()) se->RequestID = resp.Headers.Get("x-amz-request-id").value_or("");
  } else {
    if (auto v = base::ParseJSON(resp.Body); v && v->is_object()) {
      const base::Object& o = v->as_object();
      se->Code = bareCode(jsonText(o, "__type"));
      if (se->Code.empty()) se->Code = bareCode(jsonText(o, "code"));
      se->Message = jsonText(o, "message");
      if (se->Message.empty()) se->Message = jsonText(o, "Message");
    }
    // The query-compatible code ("AWS.SimpleQueueService.NonExistentQueue;Sender") is the
    // one older clients saw, and the one callers compare with.
    if (auto q = resp.Headers.Get("x-amzn-query-error"); q && !q->empty()) {
      // Runs after the body was read because it replaces the body's code; without a semicolon the
      // whole header value is taken.
      se->Code = std::string(q->substr(0, q->find(';')));
    }
    se->RequestID = resp.Headers.Get("x-amzn-RequestId").value_or("");
  }
  // Must stay after both branches, so the status names the code only when neither body nor header
  // did.
  if (se->Code.empty()) se->Code = CodeFromStatus(resp.Status);
  std::string text =
      se->Message.empty()
          ? fmt::format("{}: {} (HTTP {})", operation, se->Code, resp.Status)
          : fmt::format("{}: {}: {} (HTTP {})", operation, se->Code, se->Message, resp.Status);
  // The detail is what ErrorCode reads; without it the code would survive only inside the text.
  return base::Error(std::move(text), base::ErrorKind::kStatus)
      .WithStatus(resp.Status)
      .WithDetail(std::move(se));
}

}  // namespace aws
