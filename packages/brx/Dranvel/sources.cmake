# Unit Dranvel (its source is packages/brx/Dranvel.cpp): finds packages through Loadlib.
list(APPEND BRX_LIBS lib)
