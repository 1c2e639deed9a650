// The execution report: subject from the local clock, body from the run's captured log.
#include "korvane/email/sender.hpp"

#include <ctime>

#include "korvane/config.hpp"
#include "korvane/log.hpp"

namespace korvane::email {

namespace {

// "%Y-%m-%d %H:%M" in local time; the seconds are dropped, never rounded into the minute.
std::string report_date(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return std::string(text, n);
}

}  // namespace

void send_execution_report(const ProcessLogsConfig& config, const std::string& log_content,
                           std::chrono::system_clock::time_point now) {
  std::unique_ptr<EmailBackend> backend = get_backend(config);
  if (!backend) return;
  std::string subject(CONFIG.email.SUBJECT_TEMPLATE);
  constexpr std::string_view kDate = "{date}";
  subject.replace(subject.find(kDate), kDate.size(), report_date(now));
  backend->send(subject, log_content, config.email_from_addr.value_or(""),
                config.email_to_addrs.value_or(std::vector<std::string>{}));
  app_log(Level::info, "Execution report email sent successfully");
}

}  // namespace korvane::email
