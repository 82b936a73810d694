// Unit Sobre: the suite's about box.
#include <vector>
#include "Forms.h"
#include "Geral.h"

extern "C" {
// Each step that fails returns an empty string, which the about box shows as "desconhecida".
std::string Sobre_VersaoExecutavel() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A result equal to the buffer size means that the path was cut short.
    if (n == 0 || n >= sizeof path) return std::string();
    DWORD handle = 0, size = GetFileVersionInfoSizeA(path, &handle);
    if (size == 0) return std::string();
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(path, 0, size, block.data())) return std::string();
    // The first translation the block lists names its string table.
    WORD* translation = nullptr;
    UINT len = 0;
    // This key is used when the block lists no translation.
    char key[64] = "\\StringFileInfo\\041604E4\\FileVersion";
    // A translation is two 16-bit words, language and code page, hence the minimum of 4 bytes.
    // Words 0x0409 and 0x04b0 give the table name 040904b0.
    if (VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", (void**)&translation, &len) && len >= 4)
        wsprintfA(key, "\\StringFileInfo\\%04x%04x\\FileVersion", translation[0], translation[1]);
    char* text = nullptr;
    if (!VerQueryValueA(block.data(), key, (void**)&text, &len) || !text || len == 0) return std::string();
    // The text points into block, so it is copied before block is freed.
    return std::string(text);
}

void Sobre_MostrarSobre() {
    std::string version = Sobre_VersaoExecutavel();
    std::string text = "Nimbo3x\r\n\r\nVers\xe3o " + (version.empty() ? std::string("desconhecida") : version);
    std::string modulo = Geral_NomeModulo();
    if (!modulo.empty()) text += "\r\nM\xf3" "dulo " + Geral_CodigoModulo() + " - " + modulo;
    // The active window becomes the owner and is disabled while the box is open.
    HWND owner = GetActiveWindow();
    MessageBoxA(owner, text.c_str(), "Sobre o Nimbo3x", MB_OK | MB_ICONINFORMATION);
}
}
