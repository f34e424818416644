// stream TLS.
#include "stream/stream_tls.h"

#include "core/os_calls.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

bool stream_tls_ca_file_check(const char* path, char* why, size_t why_size)
{
    // Never opened unless it is a regular file: a pipe would hold start-up.
    const char* kind = nullptr;
    int fd = open_regular_file(path, &kind);
    if (kind) {
        std::snprintf(why, why_size, "is %s, not a regular file", kind);
        return false;
    }
    FILE* file = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (!file) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        std::snprintf(why, why_size, "cannot be read: %s", std::strerror(error));
        return false;
    }
    int count = 0;
    while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        X509_free(certificate);
        count++;
    }
    std::fclose(file);
    // The read that found no further certificate leaves its error behind.
    ERR_clear_error();
    if (count == 0) {
        std::snprintf(why, why_size, "holds no PEM certificate");
        return false;
    }
    return true;
}

namespace {

bool stream_tls_host_is_address(const char* host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// Whether the certificate carries any IP address among its subjectAltNames.
bool stream_tls_names_an_address(X509* certificate)
{
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    bool found = false;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !found; i++)
        found = sk_GENERAL_NAME_value(names, i)->type == GEN_IPADD;
    GENERAL_NAMES_free(names);
    return found;
}

// Checks the server's chain (PEM, its own certificate first) as libshout
// does, against the system's store and ca_file, then against host: a name
// as X509_check_host does, an address against the certificate's IP
// subjectAltNames (RFC 6125). Leaves OpenSSL's reason in reason when it
// fails.
void stream_tls_check_chain(const char* chain, const stream_tls_check* check, char* reason,
                            size_t reason_size)
{
    BIO* text = BIO_new_mem_buf(chain, -1);
    X509* leaf = text ? PEM_read_bio_X509(text, nullptr, nullptr, nullptr) : nullptr;
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    while (leaf && untrusted) {
        X509* next = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
        if (!next)
            break;
        if (!sk_X509_push(untrusted, next))
            X509_free(next);
    }
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    if (leaf && untrusted && store && context) {
        X509_STORE_set_default_paths(store);
        if (check->ca_file[0])
            X509_STORE_load_locations(store, check->ca_file, nullptr);
        if (X509_STORE_CTX_init(context, store, leaf, untrusted) == 1) {
            X509_STORE_CTX_set_default(context, "ssl_server");
            X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
            const bool address = stream_tls_host_is_address(check->host);
            if (address)
                X509_VERIFY_PARAM_set1_ip_asc(param, check->host);
            else
                X509_VERIFY_PARAM_set1_host(param, check->host, 0);
            int error =
                X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
            if (error == X509_V_ERR_IP_ADDRESS_MISMATCH && !stream_tls_names_an_address(leaf))
                std::snprintf(reason, reason_size,
                              "IP address mismatch: the certificate names no IP address");
            else if (error != X509_V_OK)
                std::snprintf(reason, reason_size, "%s", X509_verify_cert_error_string(error));
        }
    }
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    sk_X509_pop_free(untrusted, X509_free);
    X509_free(leaf);
    BIO_free(text);
    ERR_clear_error();
}

// libshout's certificate event: keeps the chain, and passes the decision
// back to libshout's own check for a server given by its name. libshout
// checks only names, so for one given by its address the chain is checked
// here, with the address, and the decision is this check's.
int stream_tls_on_event(shout_t* connection, shout_event_t event, void* userdata, va_list)
{
    if (event != SHOUT_EVENT_TLS_CHECK_PEER_CERTIFICATE)
        return SHOUT_CALLBACK_PASS;
    auto* check = static_cast<stream_tls_check*>(userdata);
    std::free(check->chain);
    check->chain = nullptr;
    if (shout_control(connection, SHOUT_CONTROL_GET_SERVER_CERTIFICATE_CHAIN_AS_PEM,
                      &check->chain) != SHOUTERR_SUCCESS) {
        std::free(check->chain);
        check->chain = nullptr;
    }
    if (!stream_tls_host_is_address(check->host))
        return SHOUT_CALLBACK_PASS;
    if (!check->chain)
        return SHOUTERR_TLSBADCERT;
    char reason[stream_tls_reason_size] = "";
    stream_tls_check_chain(check->chain, check, reason, sizeof reason);
    return reason[0] ? SHOUTERR_TLSBADCERT : SHOUTERR_SUCCESS;
}

// After a TLS call on a non-blocking socket returned result: waits until the
// socket is ready for what OpenSSL wants, or end. False for any other
// outcome (a failure, or the bound passed).
bool stream_tls_wait(SSL* session, int fd, int result, std::chrono::steady_clock::time_point end)
{
    int error = SSL_get_error(session, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    return poll(&p, 1, static_cast<int>(left.count())) == 1;
}

} // namespace

bool stream_tls_watch(shout_t* connection, stream_tls_check* check)
{
    check->chain = nullptr;
    check->reason[0] = '\0';
    return shout_set_tls(connection, SHOUT_TLS_RFC2818) == SHOUTERR_SUCCESS &&
           (!check->ca_file[0] ||
            shout_set_ca_file(connection, check->ca_file) == SHOUTERR_SUCCESS) &&
           shout_set_callback(connection, stream_tls_on_event, check) == SHOUTERR_SUCCESS;
}

void stream_tls_unwatch(shout_t* connection, stream_tls_check* check)
{
    shout_set_callback(connection, nullptr, nullptr);
    std::free(check->chain);
    check->chain = nullptr;
}

bool stream_tls_explain(stream_tls_check* check)
{
    if (!check->chain)
        return false;
    char reason[stream_tls_reason_size] = "";
    stream_tls_check_chain(check->chain, check, reason, sizeof reason);
    if (!reason[0])
        return false;
    std::snprintf(check->reason, sizeof check->reason, "%s", reason);
    return true;
}

void stream_tls_clear_errors()
{
    ERR_clear_error();
}

bool stream_tls_handshake_reason(char* reason, size_t reason_size)
{
    unsigned long error = ERR_peek_last_error();
    if (error == 0)
        return false;
    const char* text = ERR_reason_error_string(error);
    std::snprintf(reason, reason_size, "%s", text ? text : "handshake failed");
    ERR_clear_error();
    return true;
}

size_t stream_tls_exchange(int fd, const char* host, const char* ca_file, const char* request,
                           size_t request_size, char* answer, size_t want,
                           std::chrono::steady_clock::time_point end)
{
    SSL_CTX* settings = SSL_CTX_new(TLS_client_method());
    SSL* session = nullptr;
    if (settings) {
        SSL_CTX_set_default_verify_paths(settings);
        if (ca_file[0])
            SSL_CTX_load_verify_locations(settings, ca_file, nullptr);
        SSL_CTX_set_verify(settings, SSL_VERIFY_PEER, nullptr);
        session = SSL_new(settings);
    }
    // The name is checked as the login's is: an address against the
    // certificate's IP subjectAltNames.
    bool ready = session && SSL_set_fd(session, fd) == 1 &&
                 SSL_set_tlsext_host_name(session, host) == 1 &&
                 (stream_tls_host_is_address(host)
                      ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host) == 1
                      : SSL_set1_host(session, host) == 1);
    int result;
    while (ready && (result = SSL_connect(session)) != 1)
        ready = stream_tls_wait(session, fd, result, end);
    size_t sent = 0;
    while (ready && sent < request_size) {
        int part = static_cast<int>(std::min<size_t>(request_size - sent, INT_MAX));
        if ((result = SSL_write(session, request + sent, part)) > 0)
            sent += static_cast<size_t>(result);
        else
            ready = stream_tls_wait(session, fd, result, end);
    }
    size_t got = 0;
    while (ready && got < want) {
        int part = static_cast<int>(std::min<size_t>(want - got, INT_MAX));
        if ((result = SSL_read(session, answer + got, part)) > 0)
            got += static_cast<size_t>(result);
        else
            ready = stream_tls_wait(session, fd, result, end);
    }
    SSL_free(session);
    SSL_CTX_free(settings);
    ERR_clear_error();
    return got;
}
