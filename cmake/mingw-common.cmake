# Shared part of the mingw-w64 toolchain files; ZEP_MINGW_TRIPLE names the target.
set(CMAKE_SYSTEM_NAME Windows)
# The posix thread model: std::thread, std::mutex and friends need it with GCC 12.
set(CMAKE_C_COMPILER ${ZEP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEP_MINGW_TRIPLE}-windres)
set(ZEP_WIDL ${ZEP_MINGW_TRIPLE}-widl)
set(ZEP_WINDMC ${ZEP_MINGW_TRIPLE}-windmc)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the compiler's run time (libgcc, libstdc++, winpthread) into every module, so
# that a program needs no DLL beyond the system's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
