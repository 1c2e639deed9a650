// The execution report: the run's captured log, e-mailed through the backend that the settings
// choose, with the subject "Korvane - Execution Report - <local %Y-%m-%d %H:%M>".
//
// The `process` command reaches the e-mail side only through this header: is_email_configured
// (from the registry) and send_execution_report.
#pragma once

#include <chrono>
#include <string>

#include "korvane/email/registry.hpp"

namespace korvane::email {

// Sends `log_content`, unchanged, as the body of one report from `email_from_addr` to
// `email_to_addrs`, then writes "Execution report email sent successfully" to the run log.
// Returns at once, sending and logging nothing, when `email_backend` is missing. `now` is the
// moment the subject names, shown in the computer's local time zone with seconds dropped.
// Throws what get_backend throws (EmailConfigurationError) and what the backend's send throws
// (EmailSendError); catches and retries nothing.
void send_execution_report(
    const ProcessLogsConfig& config, const std::string& log_content,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace korvane::email
