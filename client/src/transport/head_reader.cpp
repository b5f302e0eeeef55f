// The heads are followed through the lines themselves. libcurl takes the
// first line of each head for its status line, and hands every line over as
// it came, one physical line a call, a folded line apart from the line it
// continues. So here too the first line of each head is its status line and
// nothing else, and the status of a head is the one libcurl read from it
// (CURLINFO_RESPONSE_CODE, in every release): a line such as "HTTP/1.1: x"
// further down can only be a header named "HTTP/1.1".
#include "transport/head_reader.h"

#include <algorithm>
#include <cctype>

namespace corvane::transport {
namespace {

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower,
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The most bytes of the heads of one answer, its interim heads included.
// libcurl ends an answer past it from 8.3 on, and so does Debian's 7.88; the
// releases before keep nothing of a head between its lines and set no bound,
// while this reader keeps values of theirs.
constexpr std::size_t k_max_head_bytes = std::size_t{300} << 10;

std::string_view without_line_end(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// libcurl 7.88 and 8.14 refuse a head whose status line names another
// version, such as a "HTTP/1.2" that 7.74 reads as 1.1; the name is taken in
// any case, as every release takes it.
bool is_http1_status_line(std::string_view line) {
  return line.size() > 9 &&
         (equals_ignoring_case(line.substr(0, 9), "http/1.0 ") || equals_ignoring_case(line.substr(0, 9), "http/1.1 "));
}

} // namespace

std::string_view without_blanks(std::string_view value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) {
    value.remove_prefix(1);
  }
  while (!value.empty() && blank(value.back())) {
    value.remove_suffix(1);
  }
  return value;
}

std::string_view FinalHead::location() const {
  return locations.empty() ? std::string_view{} : without_blanks(locations.back());
}

constexpr std::size_t k_max_codings = 4;

Codings FinalHead::codings() const {
  std::size_t count = 0;
  bool chunked = false;
  bool other = false;
  for (std::string_view value : transfer_codings) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const auto coding = without_blanks(value.substr(0, comma));
      value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
      if (coding.empty()) {
        continue;
      }
      if (chunked || ++count > k_max_codings) {
        return Codings::Broken;
      }
      chunked = equals_ignoring_case(coding, "chunked");
      other = other || !chunked;
    }
  }
  return other || folded_codings ? Codings::Other : Codings::ChunkedOnly;
}

std::string* FinalHead::keep(std::string_view name, std::string_view value) {
  auto* values = equals_ignoring_case(name, "location")            ? &locations
                 : equals_ignoring_case(name, "transfer-encoding") ? &transfer_codings
                                                                   : nullptr;
  return values != nullptr ? &values->emplace_back(without_blanks(value)) : nullptr;
}

HeadLine HeadReader::take(std::string_view line) {
  // Trailers, after the body.
  if (m_ended) {
    return HeadLine::Taken;
  }
  m_head_bytes += line.size();
  // libcurl 7.88 and 8.14 refuse a NUL byte in a head themselves; 7.74
  // hands it over.
  if (m_head_bytes > k_max_head_bytes || line.contains('\0')) {
    return HeadLine::Refused;
  }
  line = without_line_end(line);
  if (line.empty()) {
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &m_head.status);
    if (m_head.status >= 200) {
      m_ended = true;
      return HeadLine::FinalHeadEnded;
    }
    // An interim 1xx head, followed by the real one: nothing it said counts.
    m_head = {};
    m_before_status_line = true;
    m_in_header = false;
    m_continued = nullptr;
    return HeadLine::Taken;
  }
  if (m_before_status_line) {
    m_before_status_line = false;
    return is_http1_status_line(line) ? HeadLine::Taken : HeadLine::Refused;
  }
  // A folded line continues the header before it. A fold without a header
  // before it, and a line without a colon, are refused, as libcurl 7.88
  // refuses them itself.
  if (line.front() == ' ' || line.front() == '\t') {
    if (!m_in_header) {
      return HeadLine::Refused;
    }
    const auto more = without_blanks(line);
    if (m_continued != nullptr && !more.empty()) {
      m_continued->push_back(' ');
      m_continued->append(more);
      // libcurl reads each line apart, and takes no coding named on a
      // folded one off the body.
      const auto& codings = m_head.transfer_codings;
      m_head.folded_codings = m_head.folded_codings || (!codings.empty() && m_continued == &codings.back());
    }
    return HeadLine::Taken;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return HeadLine::Refused;
  }
  m_in_header = true;
  m_continued = m_head.keep(line.substr(0, colon), line.substr(colon + 1));
  return HeadLine::Taken;
}

} // namespace corvane::transport
