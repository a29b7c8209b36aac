# Installs the build into a fresh DESTDIR, once with the prefix /usr and once with /usr/local, and
# checks what lands there, by content: the programs, the units naming them by the install's prefix,
# the bus policy where the system bus reads it whatever the prefix, the manual pages, the example
# registration and the directories the extension reads and keeps.
#   cmake -DBUILD=<build dir> -DWORK=<scratch dir> -P run.cmake
cmake_minimum_required(VERSION 3.25)

function(fail what)
  message(FATAL_ERROR "install: ${what}")
endfunction()

function(check_install prefix)
file(REMOVE_RECURSE "${WORK}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK} ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install into DESTDIR failed (${result}):\n${output}")
endif()

set(program "${WORK}${prefix}/sbin/forkgate-extension")
if(NOT EXISTS "${program}" OR IS_DIRECTORY "${program}")
  message(FATAL_ERROR "install: no program at ${program}")
endif()
file(STRINGS "${program}" markers LIMIT_COUNT 1 REGEX "io.veltrow.Forkgate")
if(NOT markers)
  fail("the program at ${program} is not the extension")
endif()

set(unit "${WORK}${prefix}/lib/systemd/system/forkgate-extension.service")
file(STRINGS "${unit}" exec REGEX "^ExecStart(Pre)?=")
if(NOT exec STREQUAL "ExecStartPre=+${prefix}/sbin/forkgate-extension --write-bus-policy;ExecStart=${prefix}/sbin/forkgate-extension")
  fail("the unit starts '${exec}', not the installed program")
endif()
set(watch "${WORK}${prefix}/lib/systemd/system/forkgatectl-vpn-watch@.service")
file(STRINGS "${watch}" exec REGEX "^ExecStart=")
if(NOT exec STREQUAL "ExecStart=${prefix}/bin/forkgatectl vpn watch %I")
  fail("the VPN-watch unit starts '${exec}', not the installed forkgatectl")
endif()
if(NOT EXISTS "${WORK}${prefix}/bin/forkgatectl")
  fail("no forkgatectl in ${prefix}/bin")
endif()
foreach(line "Type=notify" "Restart=on-failure" "RestartSec=100ms" "StartLimitIntervalSec=60s"
    "StartLimitBurst=5" "RuntimeDirectory=forkgate" "StateDirectory=forkgate" "ProtectSystem=strict")
  file(STRINGS "${unit}" found REGEX "^${line}$")
  if(NOT found)
    fail("the unit has no line ${line}")
  endif()
endforeach()
file(STRINGS "${unit}" capabilities REGEX "^CapabilityBoundingSet=")
set(expectedCapabilities
  "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_BPF CAP_PERFMON CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_CHOWN CAP_DAC_OVERRIDE")
if(NOT capabilities STREQUAL expectedCapabilities)
  fail("the unit bounds the capabilities to '${capabilities}'")
endif()

# The bus reads /usr/share/dbus-1/system.d, never /usr/local/share.
set(policy "${WORK}/usr/share/dbus-1/system.d/io.veltrow.Forkgate.conf")
file(READ "${policy}" policyText)
file(READ "${SOURCE}/packaging/dbus/io.veltrow.Forkgate.conf" shippedPolicy)
if(NOT policyText STREQUAL shippedPolicy)
  fail("the bus policy at ${policy} is not the shipped one")
endif()
foreach(page share/man/man1/forkgatectl.1.gz share/man/man8/forkgate-extension.8.gz
    share/bash-completion/completions/forkgatectl share/doc/forkgate/copyright)
  if(NOT EXISTS "${WORK}${prefix}/${page}")
    fail("no ${prefix}/${page}")
  endif()
endforeach()
foreach(folder etc/forkgate var/lib/forkgate)
  if(NOT IS_DIRECTORY "${WORK}/${folder}")
    fail("no /${folder}")
  endif()
endforeach()

set(example "${WORK}${prefix}/share/doc/forkgate/registration.example.json")
file(READ "${example}" registration)
string(JSON hostUser ERROR_VARIABLE jsonError GET "${registration}" hostUser)
if(jsonError)
  fail("the example registration is not JSON: ${jsonError}")
endif()
string(JSON rule GET "${registration}" providerConfiguration rules com.example.app)
if(NOT rule STREQUAL "direct")
  fail("the example registration's rule is '${rule}'")
endif()

file(REMOVE_RECURSE "${WORK}")
message(STATUS "install with the prefix ${prefix}: programs, units, bus policy, manual pages and example registration in place")
endfunction()

check_install(/usr)
check_install(/usr/local)
