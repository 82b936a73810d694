// Unit DB of package _db.bpl: fields of a dataset.
//
// A field belongs to a dataset (a TClientDataSet) and reads and writes the
// dataset's current record, or its edit buffer while the dataset is being
// edited or inserted. Values that do not fit raise EDatabaseError, nothing
// is truncated: a string longer than Size, a text that is not a number into
// an integer field.
#pragma once
#include "Components.h"

#ifdef ORQ_BUILDING_DB
#define DB_API __declspec(dllexport)
#define DB_DATA __declspec(dllexport)
#else
#define DB_API
#define DB_DATA __declspec(dllimport)
#endif

namespace DB {
struct TField;
struct TStringField;
struct TIntegerField;
struct TGraphicField;
struct EDatabaseError;
}
namespace DBClient { struct TClientDataSet; }
ORQ_CLASS_VAR(DB_DATA, DB_TField);
ORQ_CLASS_VAR(DB_DATA, DB_TStringField);
ORQ_CLASS_VAR(DB_DATA, DB_TIntegerField);
ORQ_CLASS_VAR(DB_DATA, DB_TGraphicField);
ORQ_CLASS_VAR(DB_DATA, DB_EDatabaseError);

namespace DB {
enum TFieldType { ftUnknown, ftString, ftInteger, ftGraphic };
}

extern "C" {
DB_API bool REG DB_TField_SetProperty(Classes::TComponent* self, Classes::TPropValue& v);
DB_API bool REG DB_TField_SetParentComponent(Classes::TComponent* self, Classes::TComponent* parent);
DB_API void DB_TField_Destroying(DB::TField* self);
// Joins the dataset's field list as its last field (nil: leaves it).
// Raises EDatabaseError while the dataset is open.
DB_API void DB_TField_SetDataSet(DB::TField* self, DBClient::TClientDataSet* dataSet);
// The value in the current record (or edit buffer); empty when null.
// Raises EDatabaseError when the dataset is closed or has no current record.
DB_API std::string DB_TField_GetAsString(const DB::TField* self);
// Integer fields: the value; 0 when null. Other fields: the text as a number
// (raises EDatabaseError when it is not one).
DB_API int DB_TField_GetAsInteger(const DB::TField* self);
DB_API bool DB_TField_IsNull(const DB::TField* self);
// Stores into the edit buffer; raises EDatabaseError when the dataset is not
// being edited or inserted, or when the value does not fit the field.
DB_API void DB_TField_SetAsString(DB::TField* self, const std::string& value);
DB_API void DB_TField_SetAsInteger(DB::TField* self, int value);
DB_API void DB_TField_Clear(DB::TField* self);
}

namespace DB {

struct EDatabaseError : Sysutils::Exception {
    ORQ_CLASS(EDatabaseError, Sysutils::Exception, DB_EDatabaseError);
    using Exception::Exception;
};

struct TField : Classes::TComponent {
    ORQ_CLASS(TField, Classes::TComponent, DB_TField);
    static constexpr Classes::TSetPropertyProc SetProperty = DB_TField_SetProperty;
    static constexpr Classes::TSetParentProc SetParentComponent = DB_TField_SetParentComponent;
    std::string FieldName;
    TFieldType DataType = ftUnknown;
    int Size = 0;
    int Index = -1;                   // position in the dataset's fields
    bool Required = false;
    std::string DisplayLabel;
    DBClient::TClientDataSet* DataSet = nullptr;

    explicit TField(Classes::TComponent* owner) : TComponent(owner) {}
    ~TField() { DB_TField_Destroying(this); }
    std::string AsString() const { return DB_TField_GetAsString(this); }
    int AsInteger() const { return DB_TField_GetAsInteger(this); }
    bool IsNull() const { return DB_TField_IsNull(this); }
    void SetAsString(const std::string& s) { DB_TField_SetAsString(this, s); }
    void SetAsInteger(int v) { DB_TField_SetAsInteger(this, v); }
    void Clear() { DB_TField_Clear(this); }
};

// A text of at most Size characters (20 unless the resource says otherwise).
struct TStringField : TField {
    ORQ_CLASS(TStringField, TField, DB_TStringField);
    explicit TStringField(Classes::TComponent* owner) : TField(owner) { DataType = ftString; Size = 20; }
};

// A 32-bit signed number; a text written to it must be one.
struct TIntegerField : TField {
    ORQ_CLASS(TIntegerField, TField, DB_TIntegerField);
    explicit TIntegerField(Classes::TComponent* owner) : TField(owner) { DataType = ftInteger; }
};

// A picture as a blob: the bytes as they are (AsString gives them).
struct TGraphicField : TField {
    ORQ_CLASS(TGraphicField, TField, DB_TGraphicField);
    explicit TGraphicField(Classes::TComponent* owner) : TField(owner) { DataType = ftGraphic; }
};

}  // namespace DB
