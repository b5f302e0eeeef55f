#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

namespace corvane::transport {

// What the Transfer-Encoding values of a head name.
enum class Codings {
  // Chunked, or none.
  ChunkedOnly,
  // Another coding too. libcurl takes gzip and deflate off, and a few
  // kilobytes of them can inflate to gigabytes; a server of ours has no
  // reason to send them, and the body is refused. So is a body whose codings
  // go on over a folded line, which libcurl does not read them from and so
  // would not take off.
  Other,
  // A coding after chunked, which HTTP forbids, or more than four. libcurl
  // 8.14 refuses such a head as it arrives, older ones do not: the head is
  // no answer on every release, so that the outcome does not depend on
  // which one runs.
  Broken,
};

// The head of the answer to a request: the last head of an exchange, after
// any interim 1xx heads.
struct FinalHead {
  long status = 0;
  // The values of its Location and Transfer-Encoding headers, in order.
  std::vector<std::string> locations;
  std::vector<std::string> transfer_codings;
  // Whether a Transfer-Encoding value goes on over a folded line.
  bool folded_codings = false;

  // The last Location, without the blanks around it; empty without one.
  std::string_view location() const;
  // What its transfer codings name.
  Codings codings() const;

  // Keeps the value of a header that counts, Location or Transfer-Encoding
  // (the name in any case), and gives where it is kept; nothing for others.
  std::string* keep(std::string_view name, std::string_view value);
};

// A header's value without the spaces and tabs around it.
std::string_view without_blanks(std::string_view value);

// What a line that libcurl hands to the header callback leads to.
enum class HeadLine {
  // Part of a head that goes on, or of the trailers after the body.
  Taken,
  // The blank line that ends the final head.
  FinalHeadEnded,
  // A line that no head may hold: the exchange ends.
  Refused,
};

// Follows the heads of one exchange through the lines of libcurl's header
// callback, so that only the final head's headers count: never a status
// line, an interim head or a trailer. It reads the lines themselves, which
// every libcurl from 7.74 hands over alike, rather than libcurl's header API
// (7.83 and later), so that one reading judges every answer on every release.
class HeadReader {
public:
  explicit HeadReader(CURL* curl) : m_curl(curl) {}
  // It points into its own head.
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // Takes the next line, with its line end.
  HeadLine take(std::string_view line);

  // The final head, once take() has given FinalHeadEnded.
  const FinalHead& final_head() const { return m_head; }

private:
  CURL* m_curl;
  FinalHead m_head;
  bool m_ended = false;
  // The bytes of the heads so far, and where it stands in the head at hand:
  // before its status line, and whether a header has begun, which a folded
  // line continues (the value it continues, when that header counts).
  std::size_t m_head_bytes = 0;
  bool m_before_status_line = true;
  bool m_in_header = false;
  std::string* m_continued = nullptr;
};

} // namespace corvane::transport
