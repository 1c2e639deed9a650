// Parses one equipment log with the installed marquetel and prints one line: the log's kind, its
// time zone, and for a data log the number of instants and the first of them.
#include <exception>
#include <iostream>
#include <marquetel/marquetel.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: marquetel_consumer LOG_FILE\n";
    return 2;
  }
  try {
    marquetel::LogIdentification info = marquetel::get_log_info(argv[1]);
    if (info.candidates.empty()) {
      std::cerr << "not a log marquetel knows\n";
      return 1;
    }
    auto log = info.candidates.front()->build(*info.text);
    std::cout << log->kind().name << ' ' << log->timezone().name();
    if (const auto* data = dynamic_cast<const marquetel::SignalDataLog*>(log.get())) {
      std::cout << ' ' << data->data_records().size();
      if (!data->data_records().empty())
        std::cout << ' ' << data->data_records().begin()->first.isoformat();
    }
    std::cout << '\n';
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
