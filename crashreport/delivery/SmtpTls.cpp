// TLS through SSPI/SChannel. secur32 and crypt32 are loaded at the first TLS
// connection, not at start-up, and stay loaded: SChannel's provider (GnuTLS
// under Wine) is not made to be unloaded and loaded again.
// The chain parameters with the URL retrieval time-out.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include "delivery/SmtpTls.h"

#include <schannel.h>
#include <wincrypt.h>

#include <vector>

namespace {

typedef BOOL(WINAPI* TGetChain)(HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE, PCERT_CHAIN_PARA, DWORD,
                                LPVOID, PCCERT_CHAIN_CONTEXT*);
typedef BOOL(WINAPI* TVerifyPolicy)(LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA,
                                    PCERT_CHAIN_POLICY_STATUS);
typedef VOID(WINAPI* TFreeChain)(PCCERT_CHAIN_CONTEXT);
typedef BOOL(WINAPI* TFreeCert)(PCCERT_CONTEXT);

struct TTlsApi {
    PSecurityFunctionTableA Sspi;
    TGetChain GetChain;
    TVerifyPolicy VerifyPolicy;
    TFreeChain FreeChain;
    TFreeCert FreeCert;
};

// Filled once; two threads that load at the same time write the same values.
TTlsApi Api;
volatile LONG ApiLoaded = 0;

HMODULE KeptModule(const char* name) {
    HMODULE m = GetModuleHandleA(name);
    return m ? m : LoadLibraryA(name);
}

bool LoadTlsApi() {
    if (ApiLoaded) return true;
    HMODULE secur = KeptModule("secur32.dll");
    HMODULE crypt = KeptModule("crypt32.dll");
    if (!secur || !crypt) return false;
    INIT_SECURITY_INTERFACE_A init =
        reinterpret_cast<INIT_SECURITY_INTERFACE_A>((void*)GetProcAddress(secur, "InitSecurityInterfaceA"));
    TTlsApi api;
    api.Sspi = init ? init() : nullptr;
    api.GetChain = reinterpret_cast<TGetChain>((void*)GetProcAddress(crypt, "CertGetCertificateChain"));
    api.VerifyPolicy = reinterpret_cast<TVerifyPolicy>((void*)GetProcAddress(crypt, "CertVerifyCertificateChainPolicy"));
    api.FreeChain = reinterpret_cast<TFreeChain>((void*)GetProcAddress(crypt, "CertFreeCertificateChain"));
    api.FreeCert = reinterpret_cast<TFreeCert>((void*)GetProcAddress(crypt, "CertFreeCertificateContext"));
    if (!api.Sspi || !api.GetChain || !api.VerifyPolicy || !api.FreeChain || !api.FreeCert) return false;
    Api = api;
    InterlockedExchange(&ApiLoaded, 1);
    return true;
}

// Undecrypted bytes held at most: a record is at most about 18 KiB and a
// handshake message (a certificate chain) some records; a peer that sends
// more without SChannel taking it is broken.
const size_t kMaxReceived = 256 * 1024;

const ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;

struct TWait {
    DWORD Start, Limit;
    DWORD Left() const {
        DWORD spent = GetTickCount() - Start;
        return spent >= Limit ? 0 : Limit - spent;
    }
};

bool SendAll(SOCKET s, const char* data, size_t size) {
    while (size > 0) {
        int n = send(s, data, (int)(size < 0x10000 ? size : 0x10000), 0);
        if (n <= 0) return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// Sends a token SChannel made (and gives its memory back).
bool SendToken(SecBuffer& token, SOCKET s) {
    bool ok = true;
    if (token.pvBuffer) {
        if (token.cbBuffer) ok = SendAll(s, static_cast<const char*>(token.pvBuffer), token.cbBuffer);
        Api.Sspi->FreeContextBuffer(token.pvBuffer);
        token.pvBuffer = nullptr;
    }
    return ok;
}

// Appends what the socket has within the wait to tls.Received.
// 1: bytes came; 0: the peer closed; -1: time out or error.
int ReceiveMore(TTlsSession& tls, SOCKET s, DWORD ms) {
    if (tls.Received.size() >= kMaxReceived) {
        tls.Status = SEC_E_BUFFER_TOO_SMALL;
        return -1;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv;
    tv.tv_sec = (long)(ms / 1000);
    tv.tv_usec = (long)(ms % 1000) * 1000;
    if (select(0, &readable, nullptr, nullptr, &tv) != 1) {
        tls.Status = WSAETIMEDOUT;
        return -1;
    }
    char buffer[4096];
    int n = recv(s, buffer, sizeof buffer, 0);
    if (n == 0) return 0;
    if (n < 0) {
        tls.Status = WSAGetLastError();
        return -1;
    }
    tls.Received.append(buffer, (size_t)n);
    return 1;
}

// After SChannel consumed input: what it left over (SECBUFFER_EXTRA at the
// end of the input) stays for the next call.
void KeepExtra(TTlsSession& tls, const SecBuffer* buffers, int count) {
    for (int i = 0; i < count; ++i)
        if (buffers[i].BufferType == SECBUFFER_EXTRA && buffers[i].cbBuffer > 0 &&
            buffers[i].cbBuffer <= tls.Received.size()) {
            tls.Received.erase(0, tls.Received.size() - buffers[i].cbBuffer);
            return;
        }
    tls.Received.clear();
}

// One step of the handshake with what has been received so far.
SECURITY_STATUS HandshakeStep(TTlsSession& tls, SOCKET s) {
    SecBuffer in[2];
    in[0].BufferType = SECBUFFER_TOKEN;
    in[0].cbBuffer = (ULONG)tls.Received.size();
    in[0].pvBuffer = &tls.Received[0];
    in[1].BufferType = SECBUFFER_EMPTY;
    in[1].cbBuffer = 0;
    in[1].pvBuffer = nullptr;
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    ULONG attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS st = Api.Sspi->InitializeSecurityContextA(
        &tls.Credentials, &tls.Context, const_cast<SEC_CHAR*>(tls.ServerName.c_str()), kContextFlags, 0, 0,
        &inDesc, 0, nullptr, &outDesc, &attributes, &expiry);
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
        if (out.pvBuffer) Api.Sspi->FreeContextBuffer(out.pvBuffer);
        return st;
    }
    // Also after an error: the token is then the alert that tells the server why.
    if (!SendToken(out, s) && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED)) st = SEC_E_INTERNAL_ERROR;
    KeepExtra(tls, in, 2);
    return st;
}

// The server's certificate: chain to a trusted root, valid now, for server
// authentication, issued to the server's name. 0 or the reason.
long CheckServerCertificate(TTlsSession& tls) {
    PCCERT_CONTEXT cert = nullptr;
    SECURITY_STATUS st = Api.Sspi->QueryContextAttributesA(&tls.Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
    if (st != SEC_E_OK || !cert) return st != SEC_E_OK ? st : SEC_E_CERT_UNKNOWN;
    long result = 0;
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para;
    memset(&para, 0, sizeof para);
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // Windows may fetch a missing intermediate or root certificate: not
    // for longer than this.
    para.dwUrlRetrievalTimeout = 10000;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // No revocation check: it would go to the network from a process that
    // is reporting a crash, with no time limit of ours.
    if (!Api.GetChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) {
        result = (long)HRESULT_FROM_WIN32(GetLastError());
    } else {
        // The policy takes the name in UTF-16 only.
        std::vector<WCHAR> name(tls.ServerName.size() + 1);
        MultiByteToWideChar(CP_ACP, 0, tls.ServerName.c_str(), -1, name.data(), (int)name.size());
        HTTPSPolicyCallbackData ssl;
        memset(&ssl, 0, sizeof ssl);
        ssl.cbStruct = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = name.data();
        CERT_CHAIN_POLICY_PARA policy;
        memset(&policy, 0, sizeof policy);
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status;
        memset(&status, 0, sizeof status);
        status.cbSize = sizeof status;
        if (!Api.VerifyPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
            result = (long)HRESULT_FROM_WIN32(GetLastError());
        else
            result = (long)status.dwError;
        tls.ChainErrors = chain->TrustStatus.dwErrorStatus;
        // Whatever the policy let pass, an error of the chain itself is not taken.
        if (result == 0 && chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) result = (long)TRUST_E_FAIL;
        Api.FreeChain(chain);
    }
    Api.FreeCert(cert);
    return result;
}

bool Handshake(TTlsSession& tls, SOCKET s, DWORD timeoutMs) {
    if (!LoadTlsApi()) {
        tls.Status = SEC_E_SECPKG_NOT_FOUND;
        return false;
    }
    TWait wait = {GetTickCount(), timeoutMs};
    SCHANNEL_CRED cred;
    memset(&cred, 0, sizeof cred);
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    // The certificate is checked here, after the handshake, the same way on
    // every system; no client certificate is offered.
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    TimeStamp expiry;
    SECURITY_STATUS st = Api.Sspi->AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>(UNISP_NAME_A),
                                                             SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                                             &tls.Credentials, &expiry);
    if (st != SEC_E_OK) {
        // A system that does not know TLS 1.3 may refuse the pair: TLS 1.2 alone.
        cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        st = Api.Sspi->AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>(UNISP_NAME_A),
                                                 SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                                 &tls.Credentials, &expiry);
    }
    if (st != SEC_E_OK) {
        tls.Status = st;
        return false;
    }
    tls.HaveCredentials = true;

    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    ULONG attributes = 0;
    st = Api.Sspi->InitializeSecurityContextA(&tls.Credentials, nullptr, const_cast<SEC_CHAR*>(tls.ServerName.c_str()),
                                              kContextFlags, 0, 0, nullptr, 0, &tls.Context, &outDesc, &attributes,
                                              &expiry);
    if (st != SEC_I_CONTINUE_NEEDED) {
        if (out.pvBuffer) Api.Sspi->FreeContextBuffer(out.pvBuffer);
        tls.Status = st;
        return false;
    }
    tls.HaveContext = true;
    if (!SendToken(out, s)) {
        tls.Status = WSAGetLastError();
        return false;
    }
    bool needMore = true;
    for (;;) {
        if (needMore || tls.Received.empty()) {
            int got = ReceiveMore(tls, s, wait.Left());
            if (got <= 0) {
                if (got == 0) tls.Status = SEC_E_INCOMPLETE_MESSAGE;  // closed in the middle of the handshake
                return false;
            }
        }
        st = HandshakeStep(tls, s);
        if (st == SEC_E_OK) break;
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            needMore = true;
            continue;
        }
        if (st != SEC_I_CONTINUE_NEEDED) {
            // SEC_I_INCOMPLETE_CREDENTIALS (a client certificate asked for) included.
            tls.Status = st;
            return false;
        }
        needMore = false;  // left-over bytes are tried first
    }

    SecPkgContext_StreamSizes sizes;
    st = Api.Sspi->QueryContextAttributesA(&tls.Context, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (st != SEC_E_OK) {
        tls.Status = st;
        return false;
    }
    tls.Header = sizes.cbHeader;
    tls.Trailer = sizes.cbTrailer;
    tls.MaxMessage = sizes.cbMaximumMessage;
    long check = CheckServerCertificate(tls);
    if (check != 0) {
        tls.Status = check;
        return false;
    }
    tls.Up = true;
    return true;
}

// A message of the handshake after it ended (a TLS 1.3 session ticket, a key
// update): SChannel wants it through InitializeSecurityContext.
bool PostHandshake(TTlsSession& tls, SOCKET s) {
    if (tls.Received.empty()) return true;
    SECURITY_STATUS st = HandshakeStep(tls, s);
    if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED || st == SEC_E_INCOMPLETE_MESSAGE) return true;
    tls.Status = st;
    return false;
}

}  // namespace

bool TlsHandshake(TTlsSession& tls, SOCKET s, const std::string& serverName, DWORD timeoutMs) {
    tls.ServerName = serverName;
    tls.Status = 0;
    bool ok = Handshake(tls, s, timeoutMs);
    if (!ok) tls.Up = false;
    return ok;
}

bool TlsSend(TTlsSession& tls, SOCKET s, const char* data, size_t size) {
    if (!tls.Up) return false;
    std::vector<char> record;
    while (size > 0) {
        size_t n = size < tls.MaxMessage ? size : tls.MaxMessage;
        record.resize(tls.Header + n + tls.Trailer);
        memcpy(record.data() + tls.Header, data, n);
        SecBuffer buffers[4] = {{tls.Header, SECBUFFER_STREAM_HEADER, record.data()},
                                {(ULONG)n, SECBUFFER_DATA, record.data() + tls.Header},
                                {tls.Trailer, SECBUFFER_STREAM_TRAILER, record.data() + tls.Header + n},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
        SECURITY_STATUS st = Api.Sspi->EncryptMessage(&tls.Context, 0, &desc, 0);
        if (st != SEC_E_OK) {
            tls.Status = st;
            return false;
        }
        // Header, data and trailer lie one after the other in the record.
        if (!SendAll(s, record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer)) {
            tls.Status = WSAGetLastError();
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

int TlsReceive(TTlsSession& tls, SOCKET s, char* buffer, int size, DWORD timeoutMs) {
    if (!tls.Up || size <= 0) return -1;
    TWait wait = {GetTickCount(), timeoutMs};
    for (;;) {
        if (!tls.Plain.empty()) {
            int n = tls.Plain.size() < (size_t)size ? (int)tls.Plain.size() : size;
            memcpy(buffer, tls.Plain.data(), (size_t)n);
            tls.Plain.erase(0, (size_t)n);
            return n;
        }
        if (tls.Closed) return 0;
        if (!tls.Received.empty()) {
            SecBuffer buffers[4] = {{(ULONG)tls.Received.size(), SECBUFFER_DATA, &tls.Received[0]},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
            SECURITY_STATUS st = Api.Sspi->DecryptMessage(&tls.Context, &desc, 0, nullptr);
            if (st == SEC_E_OK || st == SEC_I_RENEGOTIATE || st == SEC_I_CONTEXT_EXPIRED) {
                // The data lies inside Received (decrypted in place): copy it first.
                for (SecBuffer& b : buffers)
                    if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0)
                        tls.Plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
                KeepExtra(tls, buffers, 4);
                if (st == SEC_I_CONTEXT_EXPIRED) tls.Closed = true;
                if (st == SEC_I_RENEGOTIATE && !PostHandshake(tls, s)) return -1;
                continue;
            }
            if (st != SEC_E_INCOMPLETE_MESSAGE) {
                tls.Status = st;
                return -1;
            }
        }
        DWORD left = wait.Left();
        if (left == 0) {
            tls.Status = WSAETIMEDOUT;
            return -1;
        }
        int got = ReceiveMore(tls, s, left);
        if (got <= 0) return got;
    }
}

void TlsShutdown(TTlsSession& tls, SOCKET s) {
    if (!tls.Up || !tls.HaveContext) return;
    tls.Up = false;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control = {sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDesc = {SECBUFFER_VERSION, 1, &control};
    if (Api.Sspi->ApplyControlToken(&tls.Context, &controlDesc) != SEC_E_OK) return;
    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    ULONG attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS st = Api.Sspi->InitializeSecurityContextA(
        &tls.Credentials, &tls.Context, const_cast<SEC_CHAR*>(tls.ServerName.c_str()), kContextFlags, 0, 0, nullptr,
        0, nullptr, &outDesc, &attributes, &expiry);
    if (st == SEC_E_OK || st == SEC_I_CONTEXT_EXPIRED)
        SendToken(out, s);
    else if (out.pvBuffer)
        Api.Sspi->FreeContextBuffer(out.pvBuffer);
}

void TlsRelease(TTlsSession& tls) {
    tls.Up = false;
    if (tls.HaveContext) Api.Sspi->DeleteSecurityContext(&tls.Context);
    if (tls.HaveCredentials) Api.Sspi->FreeCredentialsHandle(&tls.Credentials);
    tls.HaveContext = tls.HaveCredentials = false;
}
