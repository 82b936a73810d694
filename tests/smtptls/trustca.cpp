// Puts a test CA into the current user's "Root" store of the Wine prefix, or
// takes it out again: "trustca add|remove|has file.der". Exit code 0 when
// done (for "has": when the certificate is in the store), 1 when not, 2 on
// wrong arguments. Windows would ask the user before adding a root; Wine
// does not.
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>
#include <string.h>

#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    FILE* f = fopen(argv[2], "rb");
    if (!f) return 2;
    std::vector<BYTE> der;
    BYTE chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) der.insert(der.end(), chunk, chunk + n);
    fclose(f);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), (DWORD)der.size());
    if (!cert) return 2;
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    int result = 1;
    if (root) {
        PCCERT_CONTEXT found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
        if (strcmp(argv[1], "add") == 0) {
            result = CertAddCertificateContextToStore(root, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr) ? 0 : 1;
        } else if (strcmp(argv[1], "remove") == 0) {
            // Deleting frees the found context.
            BOOL deleted = found ? CertDeleteCertificateFromStore(found) : TRUE;
            result = deleted ? 0 : 1;
            found = nullptr;
        } else if (strcmp(argv[1], "has") == 0) {
            result = found ? 0 : 1;
        } else {
            result = 2;
        }
        if (found) CertFreeCertificateContext(found);
        // Wine's registry store writes a deletion only when told to commit.
        if (result == 0 && strcmp(argv[1], "has") != 0 && !CertControlStore(root, 0, CERT_STORE_CTRL_COMMIT, nullptr))
            result = 1;
        CertCloseStore(root, 0);
    }
    CertFreeCertificateContext(cert);
    printf("%s %s\n", argv[1], result == 0 ? "ok" : "failed");
    return result;
}
