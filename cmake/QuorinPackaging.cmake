# SPDX-License-Identifier: Apache-2.0
# Debian packages, by `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (QuorinPackagingChecks.cmake refuses others):
#
#   libquorin-socketwrapper4      the shared libraries, by their SONAME
#   libquorin-socketwrapper-dev   headers, CMake package, pkg-config file
#   rtp-probe                     the tool, its plot script, manual pages and
#                                 bash completion
#
# Each carries the licence as its copyright file; the dependencies on the
# system's libraries come from dpkg-shlibdeps, those between the three from
# the components' own.
include(GNUInstallDirs)

set(QUORIN_DEB_RUNTIME libquorin-socketwrapper${PROJECT_VERSION_MAJOR})
set(QUORIN_DEB_DEVELOPMENT libquorin-socketwrapper-dev)
set(QUORIN_DEB_TOOL rtp-probe)

# Debian's machine-readable copyright file, one per package.
set(QUORIN_COPYRIGHT_FILE ${PROJECT_BINARY_DIR}/packaging/copyright)
file(WRITE ${QUORIN_COPYRIGHT_FILE}
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: libquorin_socketwrapper
Upstream-Contact: The libquorin_socketwrapper authors

Files: *
Copyright: 2026-2027 The libquorin_socketwrapper authors
License: Apache-2.0

License: Apache-2.0
 Licensed under the Apache License, Version 2.0 (the \"License\");
 you may not use this file except in compliance with the License.
 You may obtain a copy of the License at
 .
 http://www.apache.org/licenses/LICENSE-2.0
 .
 Unless required by applicable law or agreed to in writing, software
 distributed under the License is distributed on an \"AS IS\" BASIS,
 WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
 See the License for the specific language governing permissions and
 limitations under the License.
 .
 On Debian systems, the complete text of the Apache License, Version 2.0
 can be found in \"/usr/share/common-licenses/Apache-2.0\".
")

# Debian's changelog of each package (a native one: the version has no
# Debian revision), the release of this version.
string(TIMESTAMP QUORIN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component runtime development rtp-probe)
  if(component STREQUAL "runtime")
    set(package ${QUORIN_DEB_RUNTIME})
  elseif(component STREQUAL "development")
    set(package ${QUORIN_DEB_DEVELOPMENT})
  else()
    set(package ${QUORIN_DEB_TOOL})
  endif()
  set(changelog ${PROJECT_BINARY_DIR}/packaging/${package}/changelog)
  file(WRITE ${changelog}
"${package} (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}; see CHANGELOG.md of the sources.

 -- The libquorin_socketwrapper authors <maintainers@quorin.invalid>  ${QUORIN_CHANGELOG_DATE}
")
  # Made here rather than by the build, so that an install after a build of
  # the tool alone (the README's first command) finds it.
  execute_process(COMMAND gzip -9n -f -k ${changelog} COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${QUORIN_COPYRIGHT_FILE} ${changelog}.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME libquorin-socketwrapper)
set(CPACK_PACKAGE_VENDOR "The libquorin_socketwrapper authors")
set(CPACK_PACKAGE_CONTACT "The libquorin_socketwrapper authors <maintainers@quorin.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/QuorinPackagingChecks.cmake)
set(CPACK_QUORIN_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development rtp-probe)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quorin.invalid/socketwrapper")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool links the runtime package's libraries, which are in no installed
# package yet: dpkg-shlibdeps finds them in the build tree, and the
# dependency on that package comes from the components.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/socketwrapper
                                                ${PROJECT_BINARY_DIR}/platform)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QUORIN_DEB_RUNTIME})
# Only the runtime package holds shared libraries: its shlibs file tells
# dependent packages' dpkg-shlibdeps what to depend on, and the trigger runs
# ldconfig once per dpkg run.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"One RTP media stream over one UDP socket (SocketWrapper)
SocketWrapper sets a UDP socket up from one record, sends one datagram per
reference-counted media buffer, and receives on a thread of its own that
hands every datagram, with its RTP sequence number, to a callback.

This package holds the shared libraries.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${QUORIN_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"One RTP media stream over one UDP socket (development files)
SocketWrapper sets a UDP socket up from one record, sends one datagram per
reference-counted media buffer, and receives on a thread of its own.

This package holds the headers, the CMake package (find_package
quorin_socketwrapper) and the pkg-config file.")

set(CPACK_DEBIAN_RTP-PROBE_PACKAGE_NAME ${QUORIN_DEB_TOOL})
set(CPACK_DEBIAN_RTP-PROBE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RTP-PROBE_PACKAGE_RECOMMENDS "gnuplot-nox | gnuplot")
set(CPACK_COMPONENT_RTP-PROBE_DEPENDS runtime)
set(CPACK_COMPONENT_RTP-PROBE_DESCRIPTION
"RTP measurement tool over SocketWrapper
rtp-probe carries an RTP stream through SocketWrapper objects and reports
loss, duplicates, reordering, jitter, latency, loss patterns, video frames,
lateness at playout delays, voice quality and the RTCP figures of both
ends; it also reads pcap and pcapng captures. rtp-probe-plot draws a run.")

include(CPack)
