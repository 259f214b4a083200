# Cross build for 32-bit Windows, the deployable one (the repository's client library
# is 32-bit). Built and linked here, never run: this machine cannot execute 32-bit code.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZEP_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
