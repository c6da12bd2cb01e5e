// The handle-based file calls (LOpen, LRead, LWrite, LLseek, LClose) as the engines see them: the
// B+ engine reads and writes its files through handles. Engines depend on the shell only; the
// calls themselves are the platform's.
#pragma once
#include "platform/file_calls.h"
