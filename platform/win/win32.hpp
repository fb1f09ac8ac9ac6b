// The Windows API itself.
#pragma once

#include <windows.h>
#include <shlobj.h>
#include <winsvc.h>

#include "platform/api.hpp"
