// Unit DBClient of package _db.bpl: TClientDataSet, an in-memory dataset.
//
// Its fields are the persistent fields of its form resource, in declared
// order (or added with TField::DataSet before it is opened). CreateDataSet
// opens it empty. Records are edited through a buffer: Append / Insert / Edit
// start one, Post stores it, Cancel drops it. Navigation: First, Next, Eof.
#pragma once
#include "DB.h"

ORQ_CLASS_VAR(DB_DATA, DBClient_TClientDataSet);

namespace DBClient {
enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };
struct TRecord {
    std::vector<std::string> Values;
    std::vector<bool> Null;
};
}

extern "C" {
// Unit entries: register the field and dataset classes for form resources.
DB_API void DBClient_Initialization();
DB_API void DBClient_Finalization();

DB_API bool REG DBClient_TClientDataSet_SetProperty(Classes::TComponent* self, Classes::TPropValue& v);
DB_API void REG DBClient_TClientDataSet_Loaded(Classes::TComponent* self);
// Opens the dataset with no records; raises EDatabaseError when it has no fields.
DB_API void DBClient_TClientDataSet_CreateDataSet(DBClient::TClientDataSet* self);
// Drops the records and any edit, and closes it.
DB_API void DBClient_TClientDataSet_Close(DBClient::TClientDataSet* self);
// Start a new record at the end (Append) or before the current one (Insert),
// or edit the current one. A pending edit is posted first. Raise
// EDatabaseError when the dataset is closed (or, for Edit, empty).
DB_API void DBClient_TClientDataSet_Append(DBClient::TClientDataSet* self);
DB_API void DBClient_TClientDataSet_Insert(DBClient::TClientDataSet* self);
DB_API void DBClient_TClientDataSet_Edit(DBClient::TClientDataSet* self);
// Stores the edit buffer; the stored record becomes the current one.
// Raises EDatabaseError when nothing is being edited, or a Required field is null.
DB_API void DBClient_TClientDataSet_Post(DBClient::TClientDataSet* self);
DB_API void DBClient_TClientDataSet_Cancel(DBClient::TClientDataSet* self);
// Removes the current record (the next one becomes current). Raises
// EDatabaseError when the dataset is closed or empty.
DB_API void DBClient_TClientDataSet_Delete(DBClient::TClientDataSet* self);
DB_API void DBClient_TClientDataSet_First(DBClient::TClientDataSet* self);
DB_API void DBClient_TClientDataSet_Next(DBClient::TClientDataSet* self);
// The field of that name (ASCII case ignored); raises EDatabaseError when none.
DB_API DB::TField* DBClient_TClientDataSet_FieldByName(const DBClient::TClientDataSet* self, const std::string& name);
DB_API DB::TField* DBClient_TClientDataSet_FindField(const DBClient::TClientDataSet* self, const std::string& name);
// The record a field reads: the edit buffer, or the current record; nil when none.
DB_API DBClient::TRecord* DBClient_TClientDataSet_ActiveRecord(DBClient::TClientDataSet* self);
// Raises EDatabaseError "<name>: <text>".
[[noreturn]] DB_API void DBClient_DatabaseError(const Classes::TComponent* where, const std::string& text);
}

namespace DBClient {

struct TClientDataSet : Classes::TComponent {
    ORQ_CLASS(TClientDataSet, Classes::TComponent, DBClient_TClientDataSet);
    static constexpr Classes::TSetPropertyProc SetProperty = DBClient_TClientDataSet_SetProperty;
    static constexpr Classes::TComponentProc Loaded = DBClient_TClientDataSet_Loaded;

    std::vector<DB::TField*> Fields;     // in declared order; owned by the form, not by the dataset
    std::vector<TRecord> Records;
    TRecord Buffer;                      // the record being edited or inserted
    TDataSetState State = dsInactive;
    int RecNo = -1;                      // current record, -1 when none
    bool Eof = true;
    bool FetchOnDemand = true;
    bool StreamedActive = false;
    bool InsertAtEnd = false;            // the buffer came from Append

    explicit TClientDataSet(Classes::TComponent* owner) : TComponent(owner) {}
    ~TClientDataSet() {
        for (DB::TField* f : Fields) f->DataSet = nullptr;
    }
    bool Active() const { return State != dsInactive; }
    int RecordCount() const { return (int)Records.size(); }
    int FieldCount() const { return (int)Fields.size(); }
    void CreateDataSet() { DBClient_TClientDataSet_CreateDataSet(this); }
    void Close() { DBClient_TClientDataSet_Close(this); }
    void Append() { DBClient_TClientDataSet_Append(this); }
    void Insert() { DBClient_TClientDataSet_Insert(this); }
    void Edit() { DBClient_TClientDataSet_Edit(this); }
    void Post() { DBClient_TClientDataSet_Post(this); }
    void Cancel() { DBClient_TClientDataSet_Cancel(this); }
    void Delete() { DBClient_TClientDataSet_Delete(this); }
    void First() { DBClient_TClientDataSet_First(this); }
    void Next() { DBClient_TClientDataSet_Next(this); }
    DB::TField* FieldByName(const std::string& n) const { return DBClient_TClientDataSet_FieldByName(this, n); }
    DB::TField* FindField(const std::string& n) const { return DBClient_TClientDataSet_FindField(this, n); }
};

}  // namespace DBClient
