# Read by cpack when it builds the packages: the Maintainer field, "Name <address>", from
# DEBFULLNAME and DEBEMAIL, the variables Debian's packaging tools read.
if("$ENV{DEBFULLNAME}" STREQUAL "" OR "$ENV{DEBEMAIL}" STREQUAL "")
  message(FATAL_ERROR "set DEBFULLNAME and DEBEMAIL to the packager's name and e-mail address "
    "(the packages' Maintainer field)")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
