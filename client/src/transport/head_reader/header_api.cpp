// The head reader for libcurl 7.85 and later: only the blank line that ends a
// head is looked at; the status and the headers of that head are then taken
// from libcurl's own reading of it, which keeps them apart for each head of
// an exchange (interim, redirect, final). No header line can pass for a
// status line and make another head's headers count.
#include "transport/head_reader.h"

namespace corvane::transport {
namespace {

// Keeps every header `name` of the head libcurl has just read, in order.
void keep_all(CURL* curl, const char* name, FinalHead& head) {
  curl_header* header = nullptr;
  for (std::size_t index = 0, amount = 1; index < amount; ++index) {
    if (curl_easy_header(curl, name, index, CURLH_HEADER, -1, &header) != CURLHE_OK) {
      return;
    }
    amount = header->amount;
    head.keep(name, header->value);
  }
}

} // namespace

HeadLine HeadReader::take(std::string_view line) {
  if (m_ended || (line != "\r\n" && line != "\n")) {
    return HeadLine::Taken;
  }
  curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &m_head.status);
  // Interim 1xx heads are followed by the real one.
  if (m_head.status < 200) {
    return HeadLine::Taken;
  }
  keep_all(m_curl, "Location", m_head);
  keep_all(m_curl, "Transfer-Encoding", m_head);
  m_ended = true;
  return HeadLine::FinalHeadEnded;
}

bool restrict_to_https(CURL* curl) {
  return curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
}

} // namespace corvane::transport
