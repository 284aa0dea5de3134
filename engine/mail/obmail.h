// Status mail over SMTP ("./obmail"): the engine's own small mail client.
//
// OB_SendMail (declared in obrix.h) fills a message record and hands it to
// send_mail_message, which speaks plain SMTP over one TCP connection and waits
// for each reply before the next command. send_bytes and receive_reply move the bytes and
// judge the replies. The names and results below are what the engine's other
// units and its tests rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace obrix {

// One mail. Every field may be null; send_mail_message needs server, from, to,
// subject and body. The fields other than server and body are single lines:
// none may hold a CR or LF. The body's lines may end in CRLF, LF or CR.
struct MailMessage {
  const char* server;  // host name or dotted address
  const char* from;
  const char* from_name;
  const char* to;
  const char* to_name;
  const char* reply_to;
  const char* reply_to_name;
  const char* cc;
  const char* cc_name;
  const char* message_id;
  const char* subject;
  const char* body;
};

// The mailer's header line, line end included.
extern const char kMailerHeader[];

// The whole dialogue: 0 sent; a positive system error number (ETIMEDOUT for
// a server that does not connect or answer in time); the resolver's positive
// code when the server's name does not resolve; the negated code of an
// unexpected reply (-550); -1 for a reply without a final line. Refused
// before any connection: EINVAL when a needed field is missing, OBERRINVALID
// when a single-line field holds a CR or LF.
// (Once named SendMailMessage.)
int send_mail_message(const MailMessage* message) noexcept;

// Sends all `length` bytes: 0, or the system error number.
// (Once named Send.)
int send_bytes(int socket, const char* bytes, size_t length, int flags) noexcept;

// Reads one reply with a single receive of at most size - 1 bytes and finds
// its final line (fourth character a blank): 0 when that line begins with
// `expected`, else its code negated (-1 when it has none), -1 when no final
// line arrived, or the system error number.
// (Once named Receive.)
int receive_reply(int socket, char* buffer, size_t size, int flags, const char* expected) noexcept;

// The calling thread's last system error number.
// (Once named WSAGetLastError.)
int last_system_error() noexcept;

// The verdict on one received reply: 0 when its final line begins with
// `expected`, the negated reply code otherwise, -1 without a final line.
int judge_reply(std::string_view reply, std::string_view expected) noexcept;

// The Date header's text for `when` in the local zone:
// "Tue, 14 Jan 2025 10:00:00 CET 0100". Returns its length (0 if it did not fit).
// (Once named obmail_date.)
size_t mail_date_text(time_t when, char* out, size_t size) noexcept;

// For tests: the server's port (25 unless set) and how long a connect, a send
// or a reply may take (30 seconds unless set). Process-wide.
inline constexpr uint16_t kMailPort = 25;
inline constexpr int kMailTimeoutMs = 30'000;
void set_mail_port(uint16_t port) noexcept;
void set_mail_timeout_ms(int milliseconds) noexcept;

}  // namespace obrix
