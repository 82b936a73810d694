// The in-memory client dataset: editing, navigation and values that do not fit.
#include <gtest/gtest.h>
#include "DBClient.h"
#include "Forms.h"
#include "raised_message.h"

namespace {
// Drives the client dataset through a fixture and checks row order, the current row and the exact
// error texts. The comma expression runs the unit's initialization once, during static
// initialization, before a test creates a component. Each test gets a new dataset with no rows,
// fills it through Row and reads it back through Codes or the field objects, which show the
// current record.
const int unitsReady = (DBClient_Initialization(), 0);

// A dataset with a string field CODE (size 4), an integer LEVEL and a picture.
struct Dataset : ::testing::Test {
    Classes::TComponent* owner = nullptr;
    DBClient::TClientDataSet* cds = nullptr;
    DB::TField *code = nullptr, *level = nullptr, *picture = nullptr;
    void SetUp() override {
        (void)unitsReady;
        // The dataset and the fields are created with this owner, so freeing it in TearDown
        // releases them too.
        owner = System::Create<Classes::TComponent>(nullptr);
        cds = System::Create<DBClient::TClientDataSet>(owner);
        cds->Name = "cdsTest";
        code = Add(System::Create<DB::TStringField>(owner), "CODE");
        code->Size = 4;
        level = Add(System::Create<DB::TIntegerField>(owner), "LEVEL");
        picture = Add(System::Create<DB::TGraphicField>(owner), "PICTURE");
        // Comes last, once the fields are attached and the string size is set.
        cds->CreateDataSet();
    }
    void TearDown() override { System::Free(owner); }
    DB::TField* Add(DB::TField* f, const char* name) {
        f->FieldName = name;
        DB_TField_SetDataSet(f, cds);
        return f;
    }
    // Leaves the picture unset, so it is null in rows made here.
    void Row(const char* c, int l) {
        cds->Append();
        code->SetAsString(c);
        level->SetAsInteger(l);
        cds->Post();
    }
    // Moves the cursor: afterwards the dataset stands at its end, so a test must call First before
    // it works on a row again.
    std::string Codes() {
        std::string s;
        for (cds->First(); !cds->Eof; cds->Next()) s += code->AsString() + "/" + std::to_string(level->AsInteger()) + " ";
        return s;
    }
};
}  // namespace

TEST_F(Dataset, AppendInsertEditDeleteAndWalk) {
    EXPECT_EQ(cds->RecordCount(), 0);
    EXPECT_TRUE(cds->Eof);
    Row("A", 1);
    Row("B", 2);
    Row("C", 3);
    EXPECT_EQ(cds->RecordCount(), 3);
    EXPECT_EQ(Codes(), "A/1 B/2 C/3 ");
    cds->First();
    cds->Next();              // at B
    cds->Insert();            // before B
    code->SetAsString("AB");
    cds->Post();
    // AB shows 0 because its level was never set.
    EXPECT_EQ(Codes(), "A/1 AB/0 B/2 C/3 ");
    cds->First();
    cds->Edit();
    // Blanks around the number are accepted: " -7 " is stored as -7.
    level->SetAsString(" -7 ");
    cds->Post();
    cds->Next();
    cds->Delete();            // AB goes, B becomes current
    EXPECT_EQ(code->AsString(), "B");
    EXPECT_EQ(Codes(), "A/-7 B/2 C/3 ");
    // The field was named LEVEL, so the lookup ignores case and must return the same object.
    EXPECT_EQ(cds->FieldByName("level"), level);
    cds->First();
    cds->Edit();
    // The explicit length of 6 keeps the zero byte and what follows; without it the string would
    // end after four bytes.
    picture->SetAsString(std::string("\x89PNG\0\x01", 6));
    cds->Post();
    EXPECT_EQ(picture->AsString(), std::string("\x89PNG\0\x01", 6));
    cds->Next();
    EXPECT_TRUE(picture->IsNull());
    // A cancelled append must leave no row, so the count stays 3.
    cds->Append();
    cds->Cancel();
    EXPECT_EQ(cds->RecordCount(), 3);
}

TEST_F(Dataset, ValuesThatDoNotFitAndMisuseRaiseClearErrors) {
    Row("A", 1);
    struct Case { const char* label; void (*act)(Dataset&); const char* message; };
    const Case cases[] = {
        {"string longer than the size",
         [](Dataset& d) { d.cds->Edit(); d.code->SetAsString("ABCDE"); },
         "EDatabaseError: value of 5 characters does not fit field CODE of size 4"},
        {"not a number into an integer field",
         [](Dataset& d) { d.cds->Edit(); d.level->SetAsString("12a"); },
         "EDatabaseError: '12a' is not a valid integer value for field LEVEL"},
        {"number beyond 32 bits", [](Dataset& d) { d.cds->Edit(); d.level->SetAsString("4294967296"); },
         "EDatabaseError: '4294967296' is not a valid integer value for field LEVEL"},
        {"write while browsing", [](Dataset& d) { d.code->SetAsString("X"); },
         "EDatabaseError: cdsTest: dataset not in edit or insert mode"},
        {"unknown field", [](Dataset& d) { d.cds->FieldByName("NOPE"); },
         "EDatabaseError: cdsTest: field 'NOPE' not found"},
        {"post without edit", [](Dataset& d) { d.cds->Post(); },
         "EDatabaseError: cdsTest: dataset not in edit or insert mode"},
        {"closed dataset", [](Dataset& d) { d.cds->Close(); d.cds->Append(); },
         "EDatabaseError: cdsTest: cannot perform this operation on a closed dataset"},
    };
    // Every case begins on the single row A/1, and the end of the loop restores that state for the
    // next one.
    for (const Case& c : cases) {
        std::string got = RaisedMessage([&] { c.act(*this); });
        EXPECT_EQ(got, c.message) << c.label;
        // Cancel drops a pending edit and must be harmless when there is none, as after the
        // unknown field. The closed-dataset case has to create the dataset again and add its row.
        if (cds->Active()) cds->Cancel();
        else cds->CreateDataSet(), Row("A", 1);
        cds->First();
        EXPECT_EQ(code->AsString(), "A") << c.label << ": the stored record is unchanged";
        EXPECT_EQ(level->AsInteger(), 1) << c.label;
    }
}
