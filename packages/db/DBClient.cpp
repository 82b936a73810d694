// TClientDataSet: records in memory, the edit buffer and navigation.
#include "DBClient.h"
#include "Forms.h"

// Keeps records in memory and changes them through a single edit buffer. State says whether the
// dataset is closed, browsing, editing or inserting, and RecNo holds the current record, or -1
// when there is none. Append, Insert and Edit fill Buffer, fields write to it, and Post copies it
// into Records or Cancel discards it. CreateDataSet must come first, since the record operations
// raise on a closed dataset.
ORQ_IMPLEMENT_CLASS(DBClient::TClientDataSet, DBClient_TClientDataSet);

using DB::TField;
using DBClient::TClientDataSet;
using DBClient::TRecord;

namespace {
void RequireOpen(TClientDataSet* ds) {
    if (!ds->Active()) DBClient_DatabaseError(ds, "cannot perform this operation on a closed dataset");
}

// One empty text and one null flag per field, so each field's Index is valid in both lists.
TRecord EmptyRecord(const TClientDataSet* ds) {
    TRecord r;
    r.Values.assign(ds->Fields.size(), std::string());
    r.Null.assign(ds->Fields.size(), true);
    return r;
}

// After a removal, brings RecNo back into range: with RecNo 2 and two records left it becomes 1,
// and with none left -1.
void SettleEof(TClientDataSet* ds) {
    if (ds->Records.empty()) ds->RecNo = -1;
    else if (ds->RecNo >= (int)ds->Records.size()) ds->RecNo = (int)ds->Records.size() - 1;
}

void StartBuffer(TClientDataSet* ds, DBClient::TDataSetState state) {
    RequireOpen(ds);
    // If Post raises, for example over a Required field, the old buffer and state stay as they
    // were and no new record is started.
    if (ds->State == DBClient::dsEdit || ds->State == DBClient::dsInsert) DBClient_TClientDataSet_Post(ds);
    ds->Buffer = EmptyRecord(ds);
    ds->State = state;
    ds->Eof = false;
}
}  // namespace

extern "C" {
void DBClient_DatabaseError(const Classes::TComponent* where, const std::string& text) {
    Sysutils::RaiseNew<DB::EDatabaseError>((where && !where->Name.empty() ? where->Name + ": " : std::string()) + text);
}

bool REG DBClient_TClientDataSet_SetProperty(Classes::TComponent* self, Classes::TPropValue& v) {
    auto* ds = static_cast<TClientDataSet*>(self);
    if (v.Is("FetchOnDemand")) { ds->FetchOnDemand = v.AsBoolean(); return true; }
    // Only noted here. Opening needs the fields, and fields cannot join an open dataset, so Loaded
    // does it later.
    if (v.Is("Active")) { ds->StreamedActive = v.AsBoolean(); return true; }
    if (v.Is("Aggregates") || v.Is("Params") || v.Is("ProviderName")) return true;   // no provider in memory
    return Classes_TComponent_SetProperty(self, v);
}

void REG DBClient_TClientDataSet_Loaded(Classes::TComponent* self) {
    Classes_TComponent_Loaded(self);
    auto* ds = static_cast<TClientDataSet*>(self);
    if (ds->StreamedActive && !ds->Active()) DBClient_TClientDataSet_CreateDataSet(ds);
}

// Records from an earlier opening are dropped. RecNo -1 means that fields have no record to read
// until one is started.
void DBClient_TClientDataSet_CreateDataSet(TClientDataSet* ds) {
    if (ds->Fields.empty()) DBClient_DatabaseError(ds, "dataset has no fields");
    ds->Records.clear();
    ds->State = DBClient::dsBrowse;
    ds->RecNo = -1;
    ds->Eof = true;
}

void DBClient_TClientDataSet_Close(TClientDataSet* ds) {
    ds->Records.clear();
    ds->Buffer = TRecord();
    ds->State = DBClient::dsInactive;
    ds->RecNo = -1;
    ds->Eof = true;
}

void DBClient_TClientDataSet_Append(TClientDataSet* ds) {
    StartBuffer(ds, DBClient::dsInsert);
    ds->InsertAtEnd = true;
}

void DBClient_TClientDataSet_Insert(TClientDataSet* ds) {
    StartBuffer(ds, DBClient::dsInsert);
    // Read after StartBuffer, because posting a pending record can move RecNo. Without a current
    // record there is no position to insert before, so the new one goes to the end.
    ds->InsertAtEnd = ds->RecNo < 0;
}

void DBClient_TClientDataSet_Edit(TClientDataSet* ds) {
    RequireOpen(ds);
    // A buffer already in use is kept, so calling Edit twice does not lose values written in
    // between.
    if (ds->State == DBClient::dsEdit || ds->State == DBClient::dsInsert) return;
    if (ds->RecNo < 0) DBClient_DatabaseError(ds, "cannot edit: the dataset is empty");
    // Edits a copy, so Cancel can drop the changes and leave the stored record as it was.
    ds->Buffer = ds->Records[ds->RecNo];
    ds->State = DBClient::dsEdit;
}

void DBClient_TClientDataSet_Post(TClientDataSet* ds) {
    if (ds->State != DBClient::dsEdit && ds->State != DBClient::dsInsert)
        DBClient_DatabaseError(ds, "dataset not in edit or insert mode");
    // Checked before anything is stored: on failure the dataset stays in its mode, and the value
    // can be filled in and posted again.
    for (TField* f : ds->Fields)
        if (f->Required && ds->Buffer.Null[f->Index])
            DBClient_DatabaseError(ds, "field " + (f->FieldName.empty() ? f->Name : f->FieldName) + " must have a value");
    if (ds->State == DBClient::dsEdit) ds->Records[ds->RecNo] = ds->Buffer;
    else if (ds->InsertAtEnd) {
        ds->Records.push_back(ds->Buffer);
        ds->RecNo = (int)ds->Records.size() - 1;
    } else
        ds->Records.insert(ds->Records.begin() + ds->RecNo, ds->Buffer);
    ds->Buffer = TRecord();
    ds->State = DBClient::dsBrowse;
    ds->Eof = false;
}

void DBClient_TClientDataSet_Cancel(TClientDataSet* ds) {
    if (ds->State != DBClient::dsEdit && ds->State != DBClient::dsInsert) return;
    ds->Buffer = TRecord();
    ds->State = DBClient::dsBrowse;
    ds->Eof = ds->Records.empty();
}

void DBClient_TClientDataSet_Delete(TClientDataSet* ds) {
    RequireOpen(ds);
    // A record being inserted is not in Records yet, so dropping the buffer is the whole deletion.
    if (ds->State == DBClient::dsInsert) { DBClient_TClientDataSet_Cancel(ds); return; }
    DBClient_TClientDataSet_Cancel(ds);
    if (ds->RecNo < 0) DBClient_DatabaseError(ds, "cannot delete: the dataset is empty");
    // The following record slides into this position and becomes current; SettleEof handles the
    // case where the last one was removed.
    ds->Records.erase(ds->Records.begin() + ds->RecNo);
    SettleEof(ds);
    ds->Eof = ds->Records.empty();
}

void DBClient_TClientDataSet_First(TClientDataSet* ds) {
    RequireOpen(ds);
    // A pending edit is dropped here, while Next posts it.
    DBClient_TClientDataSet_Cancel(ds);
    ds->RecNo = ds->Records.empty() ? -1 : 0;
    ds->Eof = ds->Records.empty();
}

void DBClient_TClientDataSet_Next(TClientDataSet* ds) {
    RequireOpen(ds);
    if (ds->State != DBClient::dsBrowse) DBClient_TClientDataSet_Post(ds);
    // On the last record RecNo stays and Eof is set. With two records, the first Next moves to the
    // second and the next one sets Eof, so a loop until Eof sees both.
    if (ds->RecNo + 1 < (int)ds->Records.size()) ++ds->RecNo;
    else ds->Eof = true;
}

TField* DBClient_TClientDataSet_FindField(const TClientDataSet* ds, const std::string& name) {
    // Compares FieldName, not the component name; with duplicates the first in field order is
    // returned.
    for (TField* f : ds->Fields)
        if (Classes::SameName(f->FieldName, name.c_str())) return f;
    return nullptr;
}

TField* DBClient_TClientDataSet_FieldByName(const TClientDataSet* ds, const std::string& name) {
    TField* f = DBClient_TClientDataSet_FindField(ds, name);
    if (!f) DBClient_DatabaseError(ds, "field '" + name + "' not found");
    return f;
}

// The pointer leads into Buffer or Records, so it must not be kept across a call that adds,
// removes or posts records.
TRecord* DBClient_TClientDataSet_ActiveRecord(TClientDataSet* ds) {
    if (ds->State == DBClient::dsEdit || ds->State == DBClient::dsInsert) return &ds->Buffer;
    if (ds->State == DBClient::dsBrowse && ds->RecNo >= 0) return &ds->Records[ds->RecNo];
    return nullptr;
}

// Counts nested initialisations: the first call does the work, and the finalisation that brings
// the count back to 0 releases Forms.
static int initCount;
void DBClient_Initialization() {
    if (initCount++ != 0) return;
    System_Initialization();
    Forms_Initialization();
    Classes::RegisterClass<TClientDataSet>();
    Classes::RegisterClass<DB::TStringField>();
    Classes::RegisterClass<DB::TIntegerField>();
    Classes::RegisterClass<DB::TGraphicField>();
}
void DBClient_Finalization() {
    if (--initCount == 0) Forms_Finalization();
}
}
