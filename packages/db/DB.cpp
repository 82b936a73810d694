// Fields: streaming, joining a dataset, and values with their checks.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include "DBClient.h"

// Connects fields to a dataset and moves their values in and out of its records. Each value is
// kept as text plus a null flag, both found through the field's Index, so the field list may
// change only while the dataset is closed. Reads go through ReadRecord to the edit buffer or the
// current record; writes go through WriteRecord to the edit buffer alone and reach the records
// when the dataset posts it. Failed checks raise EDatabaseError before anything is stored.
ORQ_IMPLEMENT_CLASS(DB::TField, DB_TField);
ORQ_IMPLEMENT_CLASS(DB::TStringField, DB_TStringField);
ORQ_IMPLEMENT_CLASS(DB::TIntegerField, DB_TIntegerField);
ORQ_IMPLEMENT_CLASS(DB::TGraphicField, DB_TGraphicField);
ORQ_IMPLEMENT_CLASS(DB::EDatabaseError, DB_EDatabaseError);

using DB::TField;
using DBClient::TClientDataSet;
using DBClient::TRecord;

namespace {
// Name used in error messages: the component name stands in when FieldName is empty.
std::string Label(const TField* f) { return f->FieldName.empty() ? f->Name : f->FieldName; }

// The record a field reads; raises when there is none.
TRecord& ReadRecord(const TField* f) {
    if (!f->DataSet) DBClient_DatabaseError(f, "field has no dataset");
    TRecord* r = DBClient_TClientDataSet_ActiveRecord(f->DataSet);
    if (!r) DBClient_DatabaseError(f->DataSet, f->DataSet->Active() ? "no current record" : "dataset is closed");
    return *r;
}

// Outside edit and insert mode this raises, so a stored record is never changed directly.
TRecord& WriteRecord(TField* f) {
    if (!f->DataSet) DBClient_DatabaseError(f, "field has no dataset");
    if (f->DataSet->State != DBClient::dsEdit && f->DataSet->State != DBClient::dsInsert)
        DBClient_DatabaseError(f->DataSet, "dataset not in edit or insert mode");
    return f->DataSet->Buffer;
}

// A whole decimal 32-bit number, optional sign, blanks around it allowed.
bool ParseInteger(const std::string& s, int* value) {
    // " 42 " gives 42; "12a" fails because text is left after the number, and "2147483648" fails
    // as one above the 32-bit range. On failure *value is left untouched.
    const char* p = s.c_str();
    while (*p == ' ') ++p;
    if (!*p) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || v < -2147483647LL - 1 || v > 2147483647LL) return false;
    while (*end == ' ') ++end;
    if (*end) return false;
    *value = (int)v;
    return true;
}
}  // namespace

extern "C" {
bool REG DB_TField_SetProperty(Classes::TComponent* self, Classes::TPropValue& v) {
    auto* f = static_cast<TField*>(self);
    if (v.Is("FieldName")) { f->FieldName = v.AsString(); return true; }
    if (v.Is("Size")) {
        // Returning false tells the caller that the property was not accepted.
        if (f->DataType != DB::ftString) return false;   // only text fields have a size
        int size = v.AsInteger();
        if (size <= 0 || size > 8192) v.Fail("property Size: " + std::to_string(size) + " is not between 1 and 8192");
        f->Size = size;
        return true;
    }
    if (v.Is("Required")) { f->Required = v.AsBoolean(); return true; }
    if (v.Is("DisplayLabel")) { f->DisplayLabel = v.AsString(); return true; }
    if (v.Is("BlobType") || v.Is("DisplayWidth") || v.Is("Visible")) return true;   // display details
    return Classes_TComponent_SetProperty(self, v);
}

bool REG DB_TField_SetParentComponent(Classes::TComponent* self, Classes::TComponent* parent) {
    auto* ds = System::As<TClientDataSet>(parent);
    if (!ds) return false;
    DB_TField_SetDataSet(static_cast<TField*>(self), ds);
    return true;
}

void DB_TField_SetDataSet(TField* f, TClientDataSet* ds) {
    // Without this return, joining the same dataset again would move the field to the end of the
    // list.
    if (f->DataSet == ds) return;
    // Open records are laid out by field position, so both the dataset being left and the one
    // being joined must be closed.
    if ((f->DataSet && f->DataSet->Active()) || (ds && ds->Active()))
        DBClient_DatabaseError(ds ? ds : f->DataSet, "cannot change the fields of an open dataset");
    if (TClientDataSet* old = f->DataSet) {
        old->Fields.erase(std::remove(old->Fields.begin(), old->Fields.end(), f), old->Fields.end());
        // Closes the gap: when the second of three fields leaves, the third goes from Index 2 to
        // 1.
        for (size_t i = 0; i < old->Fields.size(); ++i) old->Fields[i]->Index = (int)i;
    }
    f->DataSet = ds;
    f->Index = -1;
    if (ds) {
        f->Index = (int)ds->Fields.size();
        ds->Fields.push_back(f);
    }
}

void DB_TField_Destroying(TField* f) {
    if (TClientDataSet* ds = f->DataSet) {
        // The form frees its fields before or after the dataset; an open one is closed first.
        if (ds->Active()) DBClient_TClientDataSet_Close(ds);
        DB_TField_SetDataSet(f, nullptr);
    }
}

std::string DB_TField_GetAsString(const TField* f) {
    TRecord& r = ReadRecord(f);
    return r.Null[f->Index] ? std::string() : r.Values[f->Index];
}

// Any field type is parsed from its text here, so a string field holding "15" gives 15.
int DB_TField_GetAsInteger(const TField* f) {
    TRecord& r = ReadRecord(f);
    if (r.Null[f->Index]) return 0;
    int v = 0;
    if (!ParseInteger(r.Values[f->Index], &v))
        DBClient_DatabaseError(f, "'" + r.Values[f->Index] + "' is not a valid integer value for field " + Label(f));
    return v;
}

bool DB_TField_IsNull(const TField* f) { return ReadRecord(f).Null[f->Index]; }

void DB_TField_SetAsString(TField* f, const std::string& value) {
    TRecord& r = WriteRecord(f);
    std::string stored = value;
    // Size is compared with the number of bytes in the string; with Size 20, a value of 21 raises.
    if (f->DataType == DB::ftString && (int)value.size() > f->Size)
        DBClient_DatabaseError(f, "value of " + std::to_string(value.size()) + " characters does not fit field " +
                                      Label(f) + " of size " + std::to_string(f->Size));
    if (f->DataType == DB::ftInteger) {
        int v = 0;
        if (!ParseInteger(value, &v))
            DBClient_DatabaseError(f, "'" + value + "' is not a valid integer value for field " + Label(f));
        // Stores the number in its plain form, so " +007 " is kept as "7".
        stored = std::to_string(v);
    }
    r.Values[f->Index] = stored;
    // An empty text is therefore a value and not null; Clear is what makes a field null.
    r.Null[f->Index] = false;
}

void DB_TField_SetAsInteger(TField* f, int value) {
    if (f->DataType == DB::ftGraphic) DBClient_DatabaseError(f, "field " + Label(f) + " holds a picture, not a number");
    // Going through the text keeps the checks in one place: 12345 into a string field of Size 4
    // raises.
    DB_TField_SetAsString(f, std::to_string(value));
}

void DB_TField_Clear(TField* f) {
    TRecord& r = WriteRecord(f);
    r.Values[f->Index].clear();
    r.Null[f->Index] = true;
}
}
