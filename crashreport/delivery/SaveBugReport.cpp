// Saving the report: where it goes (the configured name, beside the
// executable or chosen in the save dialog), then into the report file.
#include <windows.h>
#include <commdlg.h>
#include <string.h>

#include "System.h"
#include "process/CrashHelpers.h"
#include "process/CrashNotes.h"
#include "delivery/ReportFileName.h"
#include "delivery/SaveAndPrint.h"
#include "delivery/internal/ReportFile.h"
#include "report/FileNames.h"
#include "settings/CrashReportSettings.h"

namespace {

// The save dialog, preset with the relative name and opened in the
// executable's directory. False when the user cancels or the dialog fails.
bool AskReportFileName(HWND owner, const std::string& preset, const std::string& directory, std::string& chosen) {
    char file[261];
    // The name with the application's name put in can be longer than the
    // buffer: it is cut to what the dialog takes.
    size_t n = preset.size() < 260 ? preset.size() : 260;
    memcpy(file, preset.data(), n);
    file[n] = 0;
    const std::string title = CrashReportSettings.saveCaption.Text();
    OPENFILENAMEA ofn;
    memset(&ofn, 0, sizeof ofn);
    ofn.lStructSize = OPENFILENAME_SIZE_VERSION_400A;  // 76 bytes: the form without the Windows 2000 members
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = "*.txt\0*.txt\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file;
    ofn.nMaxFile = 260;
    ofn.lpstrInitialDir = directory.c_str();
    ofn.lpstrTitle = title.c_str();
    ofn.Flags = OFN_HIDEREADONLY | OFN_NOREADONLYRETURN;
    if (!GetSaveFileNameA(&ofn)) return false;
    file[260] = 0;
    chosen = file;
    return !chosen.empty();
}

bool SaveGuarded(const std::string& report, HWND owner, bool automatic) {
    std::string name = GetBugReportFileName();
    TReportFileOwner fileOwner = TReportFileOwner::ReportFile;
    if (!IsAbsoluteReportFileName(name)) {
        const std::string directory = ExtractFilePathStr(GetModuleFileNameStr(nullptr));
        if (automatic) {
            name = directory + name;
        } else {
            // A dialog while the loader lock is held would wait for it forever.
            if (LoaderLockHeld()) {
                MessageBeep(0);
                return false;
            }
            std::string chosen;
            if (!AskReportFileName(owner, name, directory, chosen)) return false;
            name = chosen;
            fileOwner = TReportFileOwner::ChosenByUser;
        }
    }
    if (AppendReportToFile(name, report, (uint32_t)CrashReportSettings.reportFileMaxSize, fileOwner)) return true;
    AddCrashNote(cnSaveFailed, GetLastError(), automatic ? 1 : 0);
    return false;
}

}  // namespace

bool SaveBugReport(const std::string& report, HWND owner, bool automatic) {
    bool saved = false;
    System::TryExcept([&] { saved = SaveGuarded(report, owner, automatic); },
                      [&](System::TObject*) {
                          NoteSwallowedFault(npSave);
                          saved = false;
                      });
    return saved;
}
