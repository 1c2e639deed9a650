// Real local servers for the e-mail and web-service tests: a throwaway certificate authority
// made with `openssl`, an aiosmtpd SMTP server and a Python HTTPS server, each listening on
// 127.0.0.1 only and stopped when its owner goes out of scope. Plus a capture of the run log and
// scoped environment variables.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "korvane/log.hpp"

extern char** environ;

namespace email_test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "korvane-email-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Each line of `p` parsed as JSON (none when the file does not exist).
inline std::vector<nlohmann::json> read_json_lines(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// A certificate authority and three server certificates, made once per test program:
// `server` (127.0.0.1 and localhost, signed by the CA), `wrong_host` (only wrong.example, signed
// by the CA) and `untrusted` (127.0.0.1, self-signed).
struct Certificates {
  fs::path dir, ca;
  fs::path server_cert, server_key;
  fs::path wrong_host_cert, wrong_host_key;
  fs::path untrusted_cert, untrusted_key;

  static const Certificates& get() {
    static const Certificates certs = make();
    return certs;
  }

 private:
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("command failed: " + cmd);
  }
  static Certificates make() {
    Certificates c;
    c.dir = make_temp_dir();
    auto p = [&](const char* name) { return (c.dir / name).string(); };
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + key + " -keyout " + p("ca.key") + " -out " + p("ca.pem") +
        " -days 2 -subj '/CN=Korvane Test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    auto leaf = [&](const std::string& name, const std::string& san) {
      write_file(c.dir / (name + ".ext"), "subjectAltName=" + san +
                                              "\nbasicConstraints=CA:FALSE\n"
                                              "extendedKeyUsage=serverAuth\n");
      run("openssl req " + key + " -keyout " + p((name + ".key").c_str()) + " -out " +
          p((name + ".csr").c_str()) + " -subj '/CN=" + name + "'");
      run("openssl x509 -req -in " + p((name + ".csr").c_str()) + " -CA " + p("ca.pem") +
          " -CAkey " + p("ca.key") + " -CAcreateserial -days 2 -out " + p((name + ".pem").c_str()) +
          " -extfile " + p((name + ".ext").c_str()));
    };
    leaf("server", "IP:127.0.0.1,DNS:localhost");
    leaf("wrong_host", "DNS:wrong.example");
    run("openssl req -x509 " + key + " -keyout " + p("untrusted.key") + " -out " +
        p("untrusted.pem") + " -days 2 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1");
    c.ca = p("ca.pem");
    c.server_cert = p("server.pem");
    c.server_key = p("server.key");
    c.wrong_host_cert = p("wrong_host.pem");
    c.wrong_host_key = p("wrong_host.key");
    c.untrusted_cert = p("untrusted.pem");
    c.untrusted_key = p("untrusted.key");
    return c;
  }
};

// A Python server script from tests/data/email, started with `args`; it prints "PORT <n>" once
// it listens. Terminated (by its own process id) when this object goes away.
class ServerProcess {
 public:
  ServerProcess(const std::string& script, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_s = {"/usr/bin/python3",
                                       std::string(TEST_DATA_DIR) + "/email/" + script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start " + script);
    }
    FILE* out = fdopen(fds[0], "r");
    char line[64] = {0};
    bool got = out != nullptr && std::fgets(line, sizeof line, out) != nullptr &&
               std::sscanf(line, "PORT %d", &port_) == 1;
    if (out != nullptr) std::fclose(out);
    if (!got) {
      stop();
      throw std::runtime_error(script + " did not start");
    }
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

// A reply of the HTTPS server whose body is each text of `parts` repeated its count of times,
// written out as it is made (a body of any size costs the server no memory).
inline nlohmann::json streamed_reply(int status,
                                     std::initializer_list<std::pair<std::string, long>> parts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [text, count] : parts) list.push_back(nlohmann::json::array({text, count}));
  return {{"status", status}, {"parts", list}};
}

// A reply: the JSON object that `opening` begins (e.g. R"({"result": 0, "messages": )") closed
// around `depth` arrays nested one in the other.
inline nlohmann::json nested_reply(const std::string& opening, long depth, int status = 200) {
  return streamed_reply(status, {{opening, 1}, {"[", depth}, {"]", depth}, {"}", 1}});
}

// A 200 reply of about `bytes` bytes: one JSON list of zeros.
inline nlohmann::json huge_reply(long bytes) {
  return streamed_reply(200, {{"[", 1}, {"0,", bytes / 2}, {"0]", 1}});
}

// The HTTPS server with `replies` (first path segment -> {"status", "body", "headers"}),
// presenting the CA-signed certificate for 127.0.0.1, or the self-signed one when `trusted` is
// false. requests() gives what it received, in order.
class HttpsServer {
 public:
  explicit HttpsServer(const nlohmann::json& replies, bool trusted = true) : dir_(make_temp_dir()) {
    const auto& c = Certificates::get();
    write_file(dir_ / "replies.json", replies.dump());
    process_.emplace(
        "https_server.py",
        std::vector<std::string>{"--cert", (trusted ? c.server_cert : c.untrusted_cert).string(),
                                 "--key", (trusted ? c.server_key : c.untrusted_key).string(),
                                 "--replies", (dir_ / "replies.json").string(), "--record",
                                 (dir_ / "record.jsonl").string()});
  }
  ~HttpsServer() {
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int port() const { return process_->port(); }
  // "https://127.0.0.1:<port>/<segment>"
  std::string url(const std::string& segment) const {
    return "https://127.0.0.1:" + std::to_string(port()) + "/" + segment;
  }
  std::vector<nlohmann::json> requests() const { return read_json_lines(dir_ / "record.jsonl"); }

 private:
  fs::path dir_;
  std::optional<ServerProcess> process_;
};

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes them) but never says
// a word: a stalled server.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot open a listening socket");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  // True once a client has connected (waits at most `timeout_ms`).
  bool wait_for_connection(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Everything the application logger writes while this object lives, through a real file sink.
// lines() gives "<LEVEL> | <message>" per record (the time stamp cut off).
class LogCapture {
 public:
  LogCapture() : dir_(make_temp_dir()), id_(korvane::add_file_sink(dir_ / "capture.log")) {}
  ~LogCapture() {
    korvane::remove_sink(id_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "capture.log"));
    for (std::string line; std::getline(in, line);) {
      // "YYYY-MM-DD HH:MM:SS | LEVEL    | message"
      if (line.size() < 33 || line.compare(19, 3, " | ") != 0) {
        out.push_back(line);
        continue;
      }
      std::string level = line.substr(22, 8);
      level.erase(level.find_last_not_of(' ') + 1);
      out.push_back(level + " | " + line.substr(33));
    }
    return out;
  }
  std::string text() const { return read_file(dir_ / "capture.log"); }

 private:
  fs::path dir_;
  korvane::SinkId id_;
};

}  // namespace email_test
