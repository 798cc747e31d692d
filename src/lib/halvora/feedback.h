// Feedback: the organization's feedback extension, which asks people over a named channel for
// an approval, an acknowledgement or an answer. The requests are extension requests; the
// channels live in the extension's configuration record in the hive store, and changing them
// is a read and a write of that record guarded only by its entity tag: a record changed by
// someone else in between is refused, and the refusal is returned, not retried.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/fields.h"
#include "lib/halvora/dict.h"

namespace halvora {

class Organization;
struct HiveData;
struct HiveResp;

// Strings are sent when not empty, maps when not null, TimeoutSeconds when not zero.
struct RequestApprovalOptions {
  std::string CaseID;
  std::string PlaybookName;
  Dict ApprovedContent;
  Dict DeniedContent;
  int64_t TimeoutSeconds = 0;
  std::string TimeoutChoice;
  Dict TimeoutContent;
};

struct RequestAcknowledgementOptions {
  std::string CaseID;
  std::string PlaybookName;
  Dict AcknowledgedContent;
  int64_t TimeoutSeconds = 0;
  Dict TimeoutContent;
};

struct RequestQuestionOptions {
  std::string CaseID;
  std::string PlaybookName;
  int64_t TimeoutSeconds = 0;
  Dict TimeoutContent;
};

struct FeedbackChannel {
  std::string Name;
  std::string ChannelType;
  std::string OutputName;
};

// Made by Organization::Feedback(); valid while the organization is.
class Feedback {
 public:
  explicit Feedback(Organization& org) : org_(org) {}

  base::Expected<Dict> RequestApproval(const std::string& channel, const std::string& question,
                                       const std::string& feedbackDestination,
                                       const RequestApprovalOptions& options = {});
  base::Expected<Dict> RequestAcknowledgement(const std::string& channel,
                                              const std::string& question,
                                              const std::string& feedbackDestination,
                                              const RequestAcknowledgementOptions& options = {});
  base::Expected<Dict> RequestQuestion(const std::string& channel, const std::string& question,
                                       const std::string& feedbackDestination,
                                       const RequestQuestionOptions& options = {});

  // The channels of the configuration record, which must exist; entries that are not objects
  // are skipped.
  base::Expected<std::vector<FeedbackChannel>> ListChannels();
  base::Expected<HiveResp> AddChannel(const std::string& name, const std::string& channelType,
                                      const std::string& outputName);
  // Removes every channel of that name.
  base::Expected<HiveResp> RemoveChannel(const std::string& name);

 private:
  base::Expected<HiveData> getConfig();
  base::Expected<HiveResp> setConfig(const HiveData& record);

  Organization& org_;
};

}  // namespace halvora

template <>
inline constexpr auto base::kFields<halvora::FeedbackChannel> =
    base::Fields(base::Field("name", &halvora::FeedbackChannel::Name),
                 base::Field("channel_type", &halvora::FeedbackChannel::ChannelType),
                 base::Field("output_name", &halvora::FeedbackChannel::OutputName).OmitEmpty());
