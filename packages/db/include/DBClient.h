// Unit DBClient of package _db.bpl (skeleton: later work fills it).
#pragma once
#ifdef ORQ_BUILDING_DB
#define DB_API __declspec(dllexport)
#else
#define DB_API
#endif
extern "C" {
DB_API void DBClient_Initialization();
DB_API void DBClient_Finalization();
}
