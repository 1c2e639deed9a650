// The `process` command: registration, the check of its argument, and the run itself (setup,
// per-file loop, closing steps). See process.hpp for the order of a run.
#include "korvane/cli/commands/process.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "korvane/cli/utils.hpp"
#include "korvane/config.hpp"
#include "korvane/config_loader.hpp"
#include "korvane/db/log_worker_factory.hpp"
#include "korvane/email/sender.hpp"
#include "korvane/exceptions.hpp"
#include "korvane/log_processor.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/text.hpp"

namespace korvane::cli {

namespace {

// The help page text. Lines of "\b" mark a paragraph printed as laid out. The key lists come
// from the settings table, so that a new key shows up here by itself.
std::string help_text() {
  return "Parse signal equipment logs and insert them into a database.\n"
         "\n"
         "CONFIG_FILE must be a .json file containing database and log folder information with "
         "these keys:\n"
         "\n"
         "\b\n"
         "Required Keys:\n" +
         settings_help_lines(true) +
         "\n"
         "\b\n"
         "Optional Keys:\n" +
         settings_help_lines(false) +
         "\n"
         "\b\n"
         "PostgreSQL with Windows (SSPI) authentication, no password:\n"
         "  \"server_driver\": \"postgresql+libpq\", \"server_path\": \"localhost\",\n"
         "  \"database_name\": \"datalogdb\", \"table_name\": \"data_logs\", \"server_query\": "
         "{}\n";
}

// The settings file must exist, be no folder and be readable; the message names the rule broken.
std::string check_config_file(const std::string& value) {
  namespace fs = std::filesystem;
  const std::string shown =
      "Invalid value for 'CONFIG_FILE': File " + marquetel::text::py_repr(value);
  std::error_code ec;
  const fs::file_status status = fs::status(value, ec);
  if (value.empty() || ec || !fs::exists(status)) return shown + " does not exist.";
  if (fs::is_directory(status)) return shown + " is a directory.";
  if (::access(value.c_str(), R_OK) != 0) return shown + " is not readable.";
  return {};
}

}  // namespace

void setup_process(CLI::App& group) {
  CLI::App* command = group.add_subcommand("process", help_text());
  auto options = std::make_shared<ProcessOptions>();
  command->add_option("config_file", options->config_file)
      ->required()
      ->check(CLI::Validator(check_config_file, "", "CONFIG_FILE"));
  command->callback([options] { run_process(*options); });
}

bool run_process(const ProcessOptions& options) { return process(options.config_file); }

std::optional<ProcessLogsConfig> load_config(const std::string& json_file) {
  const std::filesystem::path search_path =
      std::filesystem::absolute(std::filesystem::current_path());
  const std::optional<std::filesystem::path> json_path =
      ConfigLoader::find_config(json_file, search_path);
  if (!json_path) {
    log_and_notify("Config file not found: " + json_file, Level::error);
    return std::nullopt;
  }
  try {
    return ConfigLoader(*json_path).load();
  } catch (const InvalidConfigError& e) {
    log_and_notify(e.message(), Level::error);
    return std::nullopt;
  }
}

void ensure_processed_folder(const std::filesystem::path& processed_folder) {
  namespace fs = std::filesystem;
  // create_directories reports "nothing created" both for an existing folder and, on some
  // libraries, for an existing file of that name; only a folder will do.
  fs::create_directories(processed_folder);
  if (!fs::is_directory(processed_folder)) {
    throw fs::filesystem_error("cannot create directory", processed_folder,
                               std::make_error_code(std::errc::not_a_directory));
  }
}

std::vector<std::filesystem::path> log_files_from_path(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const auto& wanted = CONFIG.settings.VALID_LOG_EXTENSIONS;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    // The detector's own reading of the extension, so no listed file is refused by it.
    std::string ext = marquetel::log_extension(entry.path());
    for (char& c : ext) c = marquetel::text::ascii_lower(c);
    if (std::find(wanted.begin(), wanted.end(), ext) == wanted.end()) continue;
    std::error_code ec;
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  return files;
}

std::vector<std::filesystem::path> get_log_files_or_warn(const std::filesystem::path& logs_path) {
  std::vector<std::filesystem::path> files = log_files_from_path(logs_path);
  if (files.empty()) {
    std::string kinds;
    for (std::string_view ext : CONFIG.settings.VALID_LOG_EXTENSIONS) {
      kinds += (kinds.empty() ? "'" : ", '") + std::string(ext) + "'";
    }
    log_and_notify(
        "There were no files of type (" + kinds + ") found in " + path_for_message(logs_path) + ".",
        Level::warning);
  }
  return files;
}

namespace {

// Steps 3 to 5 of a run. `config` and `worker` belong to the caller, which closes what is open.
bool setup_and_process_files(const std::string& config_file,
                             std::optional<ProcessLogsConfig>& config,
                             std::unique_ptr<db::LogWorker>& worker) {
  std::vector<std::filesystem::path> log_files;
  bool stopped_early = false;
  bool result = false;
  cli_error_boundary("log processing setup", [&] {
    stopped_early = true;
    config = load_config(config_file);
    if (!config) return;

    const std::filesystem::path processed_folder = config->processed_folder();
    try {
      ensure_processed_folder(processed_folder);
    } catch (const std::filesystem::filesystem_error& e) {
      log_and_notify("Could not create processed folder '" + path_for_message(processed_folder) +
                         "': " + e.code().message(),
                     Level::error);
      return;
    }

    log_files = get_log_files_or_warn(config->logs_path);
    if (log_files.empty()) {
      result = true;  // nothing to do is not a failure, and no connection is made for it
      return;
    }

    try {
      worker = db::create_log_worker(*config);
    } catch (const DatabaseConnectionError& e) {
      log_and_notify(e.message());
      return;
    } catch (const TableCreationError& e) {
      log_and_notify(e.message());
      return;
    }
    stopped_early = false;
  });
  if (stopped_early) return result;

  LogProcessor processor(*config, *worker);
  for (const std::filesystem::path& path : log_files) {
    check_interrupt();
    const std::string name = path_for_message(path.filename());
    const auto skip = [&name](const std::string& why) {
      log_and_notify("Skipped '" + name + "': " + why, Level::warning);
    };
    cli_error_boundary(
        name,
        [&] {
          try {
            const ProcessResult r = processor.process_file(path);
            log_and_notify("Processed '" + path_for_message(r.file_path.filename()) +
                               "': " + std::to_string(r.records_added) + " records added",
                           Level::info);
          } catch (const InvalidFilenameFormatError& e) {
            skip(e.message());
          } catch (const InvalidLogTypeError& e) {
            skip(e.message());
          } catch (const LogTypeMismatchError& e) {
            skip(e.message());
          } catch (const std::filesystem::filesystem_error& e) {
            // Only the read can fail this way: a failed move after the load arrives as
            // MoveToProcessedError and goes to the boundary, since the rows were stored.
            if (e.code() != std::errc::no_such_file_or_directory) throw;
            skip("File not found");
          }
        },
        /*fatal=*/false);
    // A session that holds its transaction holds the site's locks: every other run loading
    // that site would wait for this process to end. Ending the run drops the connection.
    if (worker->session_left_open())
      cli_error_boundary("log processing", [] { throw DatabaseSessionLeftOpenError(); });
  }
  return true;
}

}  // namespace

bool process(const std::string& config_file) {
  SessionEmailLogger email_logger;
  try {
    email_logger.start_capture();
  } catch (const SessionLogRefusedError& e) {
    log_and_notify(e.message(), Level::error);
    throw ProgramExit{1};
  }

  std::optional<ProcessLogsConfig> config;
  std::unique_ptr<db::LogWorker> log_worker;
  bool result = false;
  // Whatever ends steps 3 to 5 (an ordinary failure, ProgramExit, Interrupted) is held while the
  // closing steps run, then passed on.
  std::exception_ptr pending;
  try {
    result = setup_and_process_files(config_file, config, log_worker);
  } catch (...) {
    pending = std::current_exception();
  }

  if (log_worker) log_worker->close();

  const std::optional<std::string> log_content = email_logger.stop_capture();
  if (config && log_content && (!log_content->empty() || email_logger.lost_lines() > 0)) {
    try {
      if (email::is_email_configured(*config)) {
        if (!log_content->empty()) {
          email::send_execution_report(*config, *log_content);
        } else {
          // Every line was lost: an empty report would read as a run that did nothing.
          log_and_notify(
              "No execution report was sent: not one of the run's log lines could be "
              "written to the session log (" +
                  std::to_string(email_logger.lost_lines()) + " lost); the console and " +
                  std::string(CONFIG.files.DEBUG_LOG_FILENAME) + " may hold them",
              Level::warning);
        }
      }
    } catch (const EmailConfigurationError& e) {
      log_and_notify(e.message(), Level::warning);
    } catch (const EmailSendError& e) {
      log_and_notify(e.message(), Level::warning);
    }
  }

  if (pending) std::rethrow_exception(pending);
  return result;
}

}  // namespace korvane::cli
