// The suite framework as the executable sees it: the operations of the
// packages _ger.bpl, _frm.bpl and _brx.bpl that the main block and the main
// window call, and nothing else of them.
//   Geral::IniProcessamento(moORQ)   once, right after Application.Initialize;
//       on return the framework is ready for the main window, or the start-up
//       failed and Application.Terminated is set (no result is read)
//   Frmpadr00000bpl::TfrmPForm00000Bpl   the main window's base class; its
//       FormCreate and FormActivate run first in the descendant's handlers
//   Dranvel::LoadBPL(code)   on every activation of the main window; a
//       repeated call with the same code is accepted and loads nothing again
#pragma once
#include "Dranvel.h"
#include "Frmpadr00000bpl.h"
#include "Geral.h"
