// The help texts of velmorctl and its commands.
#pragma once

#include <string_view>

namespace velmor::velmorctl {

// Each of these is only declared here, so exactly one translation unit must define it. Since a
// string_view owns no characters, each definition has to view text that lives for the whole
// program, such as a string literal.
extern const std::string_view kMainUsage;
extern const std::string_view kStatusUsage;
extern const std::string_view kUpUsage;
extern const std::string_view kDownUsage;
extern const std::string_view kNewIPUsage;
extern const std::string_view kNetworkUsage;
extern const std::string_view kNetworkCreateUsage;
extern const std::string_view kNetworkJoinUsage;
extern const std::string_view kNetworkRenameUsage;
extern const std::string_view kNetworkPasswordUsage;
extern const std::string_view kNetworkDeleteUsage;
extern const std::string_view kNetworkLeaveUsage;
extern const std::string_view kMemberUsage;
extern const std::string_view kSettingsUsage;
extern const std::string_view kSettingsShowUsage;
extern const std::string_view kSettingsSetUsage;
extern const std::string_view kCheckServerUsage;
extern const std::string_view kResolveUsage;

}  // namespace velmor::velmorctl
