# Platform feature checks happen here once, not as #ifdefs in callers.
include(CheckSymbolExists)
include(CheckIncludeFile)
check_include_file(security/pam_appl.h QX_HAVE_PAM_H)
if(NOT QX_HAVE_PAM_H)
  message(FATAL_ERROR "PAM headers missing: apt-get install libpam0g-dev")
endif()
find_library(QX_PAM_LIB pam REQUIRED)
