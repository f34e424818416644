// A refused login's reason from the server's answer: the words told for each
// status and text, and for none.
#include "core/receiver.h"
#include "stream/mount_probe.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Icecast 2.4.4's answers, as it sends them to a source login.
const std::string icecast_head = "Server: Icecast 2.4.4\r\nConnection: Close\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n\r\n";

struct refusal_case {
    const char* what;
    // Decides the words when the answer is empty: down_login_refused names both possible causes,
    // down_mount_refused the mount in use. down_login_unexplained gives an empty text even with a
    // 401 in the answer.
    int32_t reason; // the mount probe's
    // Status line, headers, blank line and body as received, or empty when none was kept. The
    // server's name is told without its version: "nginx/1.22" becomes nginx.
    std::string answer;
    // The brackets hold the server's name and its body text, with trailing blanks cut and the
    // control byte \x01 shown as a question mark. An HTML page or a missing body leaves just the
    // HTTP status there.
    const char* told;
};
// Must stay below icecast_head: both are built at run time in the order they stand in the file,
// and the rows copy that string.
const refusal_case refusal_cases[] = {
    {"source limit", down_login_refused,
     "HTTP/1.0 403 Forbidden\r\n" + icecast_head + "too many sources connected",
     "the server allows no more sources (Icecast: too many sources connected)"},
    {"wrong password", down_login_refused,
     "HTTP/1.0 401 Authentication Required\r\n" + icecast_head + "You need to authenticate\r\n",
     "the server refused the user name or password (Icecast: You need to authenticate)"},
    {"mount in use", down_mount_refused,
     "HTTP/1.0 403 Forbidden\r\n" + icecast_head + "Mountpoint in use",
     "another source streams on this mount (Icecast: Mountpoint in use)"},
    {"another 403 text", down_login_refused,
     "HTTP/1.0 403 Forbidden\r\n" + icecast_head + "Content-type not supported",
     "the server refused the mount (Icecast: Content-type not supported)"},
    {"a 403 without text or server name", down_login_refused, "HTTP/1.0 403 Forbidden\r\n\r\n",
     "the server refused the mount (HTTP 403)"},
    {"a 401 of another server", down_login_refused,
     "HTTP/1.1 401 Unauthorized\r\nServer: nginx/1.22\r\n\r\nbad\x01 password   \r\n",
     "the server refused the user name or password (nginx: bad? password)"},
    {"a page, not a reason", down_login_refused,
     "HTTP/1.0 401 Unauthorized\r\n\r\n<html><body>no</body></html>",
     "the server refused the user name or password (HTTP 401)"},
    {"no answer kept (TLS)", down_login_refused, "",
     "a wrong user name or password, or the server's source limit reached"},
    {"an answer of another status", down_login_refused,
     "HTTP/1.0 500 Internal Server Error\r\n\r\n",
     "a wrong user name or password, or the server's source limit reached"},
    {"a mount in use seen by the probe only", down_mount_refused, "",
     "another source streams on this mount"},
    {"a reason that is no refusal", down_login_unexplained, "HTTP/1.0 401 Unauthorized\r\n\r\n",
     ""},
};

TEST(refusal_reason, names_what_the_server_answered_or_both_causes)
{
    for (const auto& c : refusal_cases) {
        // Filled beforehand so that the row expecting an empty text shows that the call clears the
        // buffer, not that it left it alone.
        char told[192] = "left over";
        stream_refusal_explain(c.reason, c.answer.data(), c.answer.size(), told, sizeof told);
        EXPECT_STREQ(told, c.told) << c.what;
    }
}

} // namespace
