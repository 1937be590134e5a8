# SPDX-License-Identifier: Apache-2.0
# Read by cpack before it packages. Debian packages install under /usr; the
# install rules took their library directory and the tool's library search
# path from the configured prefix, so another prefix would give packages that
# install into the wrong places.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_QUORIN_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "Debian packages need a build configured with -DCMAKE_INSTALL_PREFIX=/usr "
                      "(this one has ${CPACK_QUORIN_INSTALL_PREFIX})")
endif()
