// Stands in for the mail program registered for "mailto:": appends its own
// command line, as it received it, and a line end to the file named by
// ORQ_RECORDER_LOG, then exits.
#include <windows.h>
#include <stdio.h>

int main() {
    char path[MAX_PATH];
    if (!GetEnvironmentVariableA("ORQ_RECORDER_LOG", path, sizeof path)) return 1;
    FILE* f = fopen(path, "ab");
    if (!f) return 2;
    const char* line = GetCommandLineA();
    fwrite(line, 1, strlen(line), f);
    fputs("\n", f);
    fclose(f);
    return 0;
}
