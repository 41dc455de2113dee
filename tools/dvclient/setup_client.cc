/*
 * Runs configuration steps over a connection that is already logged in. parse_setup_option turns
 * command-line options into steps and checks each word against the command tables. dvclient_setup
 * then runs the steps in order through one Connection. Each command is a text line, followed by a
 * LENGTH-framed payload when there is one. Each answer is LENGTH-framed and ends in a ZARN_ANSWER
 * status, which split_setup_answer separates from the data. For --set, set_ini_value edits the
 * text from GET CONFIG before it is sent back with PUT CONFIG.
 */
#include "tools/dvclient/setup_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

struct NameCommand {
  const char* name;
  const char* command;
};

// Each table maps an option word to the command text sent; lookup returns empty for an unknown
// word, and parse_setup_option treats that as invalid.
constexpr NameCommand kGets[] = {
    {"config", "GET CONFIG"},      {"md5", "GET MD5 OF CONFIG"},        {"rs", "GET RS CONFIG"},
    {"timer", "GET TIMER CONFIG"}, {"user", "GET USER CONFIG"},         {"report", "GET REPORT"},
    {"net", "GET NET CONFIG"},     {"time", "GET TIME CONFIG"},         {"disk", "GET DISK CONFIG"},
    {"soft", "GET SOFT CONFIG"},   {"usb-info", "GET FORMAT USB INFO"},
};
constexpr NameCommand kPuts[] = {
    {"config", "PUT CONFIG"},    {"net", "PUT NET CONFIG"},   {"time", "PUT TIME CONFIG"},
    {"disk", "PUT DISK CONFIG"}, {"rs", "PUT RS CONFIG"},     {"timer", "PUT TIMER CONFIG"},
    {"user", "PUT USER CONFIG"}, {"soft", "PUT SOFT CONFIG"},
};
constexpr NameCommand kDos[] = {
    {"reboot", "DO REBOOT"},
    {"format", "DO FORMAT"},
    {"format-usb", "DO FORMAT USB"},
    {"clear-emails", "DO CLEAR EMAILS"},
    {"test-email", "SEND TEST EMAIL"},
    {"fix-settings", "FIX SETTINGS"},
    {"reset-settings", "RESET SETTINGS"},
};

template <size_t N>
std::string lookup(const NameCommand (&table)[N], const std::string& name) {
  for (const NameCommand& e : table) {
    if (name == e.name) return e.command;
  }
  return "";
}

// Joins the option words of a table with commas for error messages.
template <size_t N>
std::string names(const NameCommand (&table)[N]) {
  std::string out;
  for (const NameCommand& e : table) out += (out.empty() ? "" : ", ") + std::string(e.name);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips blanks, tabs and CR at both ends; a line of only those gives an empty string.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Reads a whole file, or all of standard input for "-", as binary; returns false only when the
// file cannot be opened.
bool read_input(const std::string& path, std::string* out) {
  std::stringstream s;
  if (path == "-") {
    s << std::cin.rdbuf();
  } else {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    s << f.rdbuf();
  }
  *out = s.str();
  return true;
}

// Wraps the logged-in socket; buf_ keeps bytes received past one answer, so the next answer starts
// with them.
class Connection {
 public:
  Connection(int fd, double timeout) : fd_(fd), timeout_(timeout) {}

  bool send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // One answer; false after a message when none came.
  bool answer(const std::string& what, std::string* data, std::string* status) {
    size_t lf;
    while ((lf = buf_.find("\r\n")) == std::string::npos) {
      // More than 64 bytes without CR LF means no LENGTH line is coming.
      if (buf_.size() > 64 || !fill(what)) return bad(what, "no LENGTH line");
    }
    const std::string line = buf_.substr(0, lf);
    // Accepts "LENGTH=" followed by 1 to 10 digits: "LENGTH=12" passes, while "LENGTH=" and
    // "LENGTH=1a" do not.
    if (line.compare(0, 7, "LENGTH=") != 0 || line.size() == 7 || line.size() > 17 ||
        line.find_first_not_of("0123456789", 7) != std::string::npos) {
      return bad(what, "unexpected line '" + line + "'");
    }
    const size_t n = std::stoul(line.substr(7));
    // Drops the header and its CR LF, then receives until the whole body of n bytes is buffered.
    buf_.erase(0, lf + 2);
    while (buf_.size() < n) {
      if (!fill(what)) return bad(what, "answer cut short");
    }
    std::string body = buf_.substr(0, n);
    buf_.erase(0, n);
    if (!split_setup_answer(body, data, status)) return bad(what, "no status line");
    return true;
  }

  // True when nothing arrives for a moment (commands without an answer).
  bool quiet(double seconds) {
    // Reads nothing; bytes that arrive end the wait early and stay for the next read.
    pollfd p = {fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(seconds * 1000)) == 0;
  }

 private:
  // Waits up to timeout_ for data and appends at most 64 KiB from one receive; on a timeout or a
  // close it prints the reason and returns false.
  bool fill(const std::string& what) {
    pollfd p = {fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout_ * 1000));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      std::fprintf(stderr, "dvclient: %s: no answer within %g s\n", what.c_str(), timeout_);
      return false;
    }
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      std::fprintf(stderr, "dvclient: %s: the server closed the connection\n", what.c_str());
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  bool bad(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "dvclient: %s: %s\n", what.c_str(), why.c_str());
    return false;
  }

  int fd_;
  double timeout_;
  std::string buf_;
};

// Sends a command (with its payload when given) and prints the answer:
// the data to standard output, the status to standard error.
int exchange(Connection& c, const std::string& command, const std::string* payload,
             std::string* data_out = nullptr) {
  std::string out = command + "\r\n";
  // A payload follows the command as its own LENGTH line and bytes: a 12-byte payload for PUT NET
  // CONFIG sends "PUT NET CONFIG\r\nLENGTH=12\r\n" and then the 12 bytes.
  if (payload != nullptr) out += "LENGTH=" + std::to_string(payload->size()) + "\r\n" + *payload;
  if (!c.send(out)) {
    std::fprintf(stderr, "dvclient: %s: cannot send: %s\n", command.c_str(), std::strerror(errno));
    return 3;
  }
  std::string data, status;
  if (!c.answer(command, &data, &status)) return 3;
  if (data_out != nullptr) {
    *data_out = data;
  } else {
    std::fwrite(data.data(), 1, data.size(), stdout);
    std::fflush(stdout);
  }
  std::fprintf(stderr, "%s: %s\n", command.c_str(), status.c_str());
  // Returns 3 for a send or receive failure, kExitSetupError when the status starts with ERROR,
  // and 0 otherwise.
  return status.compare(0, 5, "ERROR") == 0 ? kExitSetupError : 0;
}

int run_step(Connection& c, const DvclientSetupStep& s) {
  switch (s.kind) {
    case DvclientSetupStep::kGet:
      return exchange(c, setup_get_command(s.what), nullptr);
    case DvclientSetupStep::kPut:
    case DvclientSetupStep::kInstall: {
      std::string payload;
      if (!read_input(s.arg, &payload)) {
        std::fprintf(stderr, "dvclient: cannot read %s\n", s.arg.c_str());
        return 64;
      }
      // An empty payload is refused before anything is sent, returning 64 as an unreadable file
      // does.
      if (payload.empty()) {
        std::fprintf(stderr, "dvclient: %s is empty; nothing sent\n", s.arg.c_str());
        return 64;
      }
      return exchange(c,
                      s.kind == DvclientSetupStep::kPut ? setup_put_command(s.what) : "INSTALL DEB",
                      &payload);
    }
    case DvclientSetupStep::kPutText: {
      // The text is sent as one line ending in LF.
      std::string payload = s.arg + "\n";
      return exchange(c, setup_put_command(s.what), &payload);
    }
    case DvclientSetupStep::kSet: {
      std::string text;
      // Read, edit and write back: the current configuration goes into text instead of standard
      // output, and the whole edited text is then sent with PUT CONFIG.
      int rc = exchange(c, "GET CONFIG", nullptr, &text);
      if (rc != 0) return rc;
      if (!set_ini_value(&text, s.section, s.key, s.value)) {
        std::fprintf(stderr, "dvclient: the configuration has no section [ %s ]\n",
                     s.section.c_str());
        return kExitSetupError;
      }
      return exchange(c, "PUT CONFIG", &text);
    }
    case DvclientSetupStep::kAdjust: {
      // Camera 2 with brightness 40 gives "[ stream_2 ]\nbrightness = 40\n".
      std::string payload = "[ stream_" + s.section + " ]\n" + s.key + " = " + s.value + "\n";
      return exchange(c, "ADJUST VIDEO", &payload);
    }
    case DvclientSetupStep::kDo: {
      const std::string command = setup_do_command(s.what);
      if (s.what == "reboot") {
        // The device goes down without an answer.
        if (!c.send(command + "\r\n")) return 3;
        std::fprintf(stderr, "%s: sent\n", command.c_str());
        return 0;
      }
      int rc = exchange(c, command, nullptr);
      // A USB format runs on: follow its progress until it is complete.
      while (rc == 0 && s.what == "format-usb") {
        std::string data, status;
        if (!c.send("GET FORMAT USB INFO\r\n") ||
            !c.answer("GET FORMAT USB INFO", &data, &status)) {
          return 3;
        }
        std::fwrite(data.data(), 1, data.size(), stdout);
        std::fflush(stdout);
        if (status != "FORMATTING") {
          std::fprintf(stderr, "GET FORMAT USB INFO: %s\n", status.c_str());
          return status == "COMPLETE" ? 0 : kExitSetupError;
        }
        // Pauses up to half a second between progress queries.
        c.quiet(0.5);
      }
      return rc;
    }
  }
  // Reached only for a kind the switch does not handle.
  return 64;
}

}  // namespace

std::string setup_get_command(const std::string& what) { return lookup(kGets, what); }
std::string setup_put_command(const std::string& what) { return lookup(kPuts, what); }
std::string setup_do_command(const std::string& action) { return lookup(kDos, action); }

// The body must end in CR LF and hold ZARN_ANSWER=, and the last such prefix splits it:
// "abc\r\nZARN_ANSWER=OK\r\n" gives data "abc\r\n" and status "OK".
bool split_setup_answer(const std::string& body, std::string* data, std::string* status) {
  static const std::string kStatus = "ZARN_ANSWER=";
  if (body.size() < kStatus.size() + 2 || body.compare(body.size() - 2, 2, "\r\n") != 0) {
    return false;
  }
  size_t at = body.rfind(kStatus);
  if (at == std::string::npos) return false;
  *data = body.substr(0, at);
  *status = body.substr(at + kStatus.size(), body.size() - 2 - at - kStatus.size());
  return true;
}

// Section and key match without regard to case. The first matching key line inside the section is
// replaced by key = value. If the section has no such line, one is inserted right after its
// header, so "[ net ]\nip = 1\n[ time ]\n" with section NET and key gw becomes "[ net ]\ngw =
// v\nip = 1\n[ time ]\n". Returns false when no section matches.
bool set_ini_value(std::string* text, const std::string& section, const std::string& key,
                   const std::string& value) {
  const std::string want_section = lower(section), want_key = lower(key);
  size_t pos = 0, header_end = std::string::npos;
  bool inside = false;
  while (pos < text->size()) {
    size_t lf = text->find('\n', pos);
    size_t end = lf == std::string::npos ? text->size() : lf;
    const std::string line = trim(text->substr(pos, end - pos));
    if (!line.empty() && line[0] == '[') {
      if (inside) break;  // the section ends without the key
      size_t close = line.find(']');
      // The header text between [ and ] is trimmed, so "[ Net ]" matches net; a header without ]
      // takes the rest of the line.
      inside =
          lower(trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1))) ==
          want_section;
      if (inside) header_end = end;
    } else if (inside && !line.empty() && line[0] != '#' && line[0] != ';' && line[0] != '/') {
      // The key is the text before the first blank, tab or =, so "ip=1" and "ip = 1" both give ip.
      size_t word = line.find_first_of(" \t=");
      if (lower(line.substr(0, word)) == want_key) {
        // Replaces the untrimmed line, including its leading blanks and a trailing CR.
        text->replace(pos, end - pos, key + " = " + value);
        return true;
      }
    }
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  if (header_end == std::string::npos) return false;
  text->insert(header_end, "\n" + key + " = " + value);
  return true;
}

// Returns 0 when argv[*i] is not a setup option, so the caller can try other options. Returns -1
// with error set, or 1 after appending a step, with *i left on its last value.
int parse_setup_option(int argc, char** argv, int* i, DvclientSetupOptions* o, std::string* error) {
  const std::string a = argv[*i];
  auto values = [&](int n, std::vector<std::string>* out) {
    // n more arguments must exist: with argc 3 and *i 1, the two values of --put would need
    // indices 2 and 3, and 1 + 2 >= 3 fails.
    if (*i + n >= argc) {
      *error = a + " needs " + std::to_string(n) + (n == 1 ? " value" : " values");
      return false;
    }
    for (int k = 0; k < n; ++k) out->push_back(argv[++*i]);
    return true;
  };
  std::vector<std::string> v;
  DvclientSetupStep s;
  if (a == "--get") {
    if (!values(1, &v)) return -1;
    if (setup_get_command(v[0]).empty()) {
      *error = "--get takes one of " + names(kGets);
      return -1;
    }
    s.kind = DvclientSetupStep::kGet;
    s.what = v[0];
  } else if (a == "--put" || a == "--put-text") {
    if (!values(2, &v)) return -1;
    if (setup_put_command(v[0]).empty()) {
      *error = a + " takes one of " + names(kPuts);
      return -1;
    }
    s.kind = a == "--put" ? DvclientSetupStep::kPut : DvclientSetupStep::kPutText;
    s.what = v[0];
    s.arg = v[1];
  } else if (a == "--set") {
    if (!values(3, &v)) return -1;
    // The key must not split or end the key = value line, and the value must stay on one line.
    if (v[0].empty() || v[1].empty() || v[1].find_first_of(" \t=\r\n") != std::string::npos ||
        v[2].find_first_of("\r\n") != std::string::npos) {
      *error = "--set takes SECTION KEY VALUE (a key without blanks or =, a value of one line)";
      return -1;
    }
    s.kind = DvclientSetupStep::kSet;
    s.section = v[0];
    s.key = v[1];
    s.value = v[2];
  } else if (a == "--adjust") {
    if (!values(3, &v)) return -1;
    const bool cam_ok = v[0].size() == 1 && v[0][0] >= '0' && v[0][0] <= '3';
    const bool key_ok = v[1] == "brightness" || v[1] == "contrast" || v[1] == "saturation";
    char* end = nullptr;
    // strtol only validates here: end must reach the terminator, and the empty check is still
    // needed because strtol on "" also leaves end there.
    std::strtol(v[2].c_str(), &end, 10);
    if (!cam_ok || !key_ok || v[2].empty() || *end != '\0') {
      *error = "--adjust takes CAMERA (0..3), brightness|contrast|saturation and a number";
      return -1;
    }
    s.kind = DvclientSetupStep::kAdjust;
    s.section = v[0];
    s.key = v[1];
    s.value = v[2];
  } else if (a == "--do") {
    if (!values(1, &v)) return -1;
    if (setup_do_command(v[0]).empty()) {
      *error = "--do takes one of " + names(kDos);
      return -1;
    }
    s.kind = DvclientSetupStep::kDo;
    s.what = v[0];
  } else if (a == "--install") {
    // The file is read only when the step runs.
    if (!values(1, &v)) return -1;
    s.kind = DvclientSetupStep::kInstall;
    s.arg = v[0];
  } else {
    return 0;
  }
  o->steps.push_back(s);
  return 1;
}

int dvclient_setup(int fd, const DvclientSetupOptions& o) {
  Connection c(fd, o.timeout);
  int result = 0;
  // Steps run in order. A result of 3 (transport) or 64 (unusable input) stops the run at once.
  // Other failures are kept while later steps still run, and the last one wins.
  for (const DvclientSetupStep& s : o.steps) {
    int rc = run_step(c, s);
    if (rc == 3 || rc == 64) return rc;
    if (rc != 0) result = rc;
  }
  return result;
}
