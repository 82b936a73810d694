// What a body raised, as "ClassName: Message" ("(nothing raised)" when it
// did not), for the tables of errors of the class library tests.
#pragma once
#include <string>
#include "Sysutils.h"
#include "System.h"

template <class F> std::string RaisedMessage(F&& body) {
    std::string message = "(nothing raised)";
    System::TryExcept(body, [&](System::TObject* e) {
        auto* x = System::As<Sysutils::Exception>(e);
        message = x ? e->ClassName() + ": " + x->Message : "(not an Exception)";
    });
    return message;
}
