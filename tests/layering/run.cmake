# The layering check passes on the tree and fails, naming the file, on a planted include of the
# simulated OS from Extension/ and on includes that run back up between Extension/'s subsystem
# folders; includes that point down are let through.
#   cmake -DSCRIPT=<check-layers.sh> -DSOURCE=<repository> -DWORK=<scratch directory> -P run.cmake
foreach(variable SCRIPT SOURCE WORK)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

execute_process(COMMAND bash ${SCRIPT} ${SOURCE} RESULT_VARIABLE result ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the tree itself fails the layering check:\n${output}")
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/Extension/proxy ${WORK}/Extension/core ${WORK}/Extension/direct
  ${WORK}/platform/include/platform)
file(WRITE ${WORK}/Extension/proxy/Planted.cpp "#include \"platform/Log.h\"\n#include \"sim/SimSystem.h\"\n")
file(WRITE ${WORK}/Extension/proxy/FineDown.cpp "#include \"direct/ProxySession.h\"\n#include \"core/BundleIdSet.h\"\n")
file(WRITE ${WORK}/Extension/core/PlantedUp.h "#include \"core/BundleIdSet.h\"\n#include \"control/IpcMessages.h\"\n")
file(WRITE ${WORK}/Extension/direct/PlantedUp.cpp "#include \"proxy/TransparentProxyProvider.h\"\n")
file(WRITE ${WORK}/platform/include/platform/Fine.h "#include \"platform/Error.h\"\n")
execute_process(COMMAND bash ${SCRIPT} ${WORK} RESULT_VARIABLE result ERROR_VARIABLE output)
file(REMOVE_RECURSE ${WORK})
if(result EQUAL 0)
  message(FATAL_ERROR "a planted include of sim/ from Extension/ passed the layering check")
endif()
if(NOT output MATCHES "Extension/proxy/Planted.cpp:2:#include \"sim/SimSystem.h\"")
  message(FATAL_ERROR "the layering check failed without naming the planted include:\n${output}")
endif()
foreach(planted
    "Extension/core/PlantedUp.h:2:#include \"control/IpcMessages.h\""
    "Extension/direct/PlantedUp.cpp:1:#include \"proxy/TransparentProxyProvider.h\"")
  if(NOT output MATCHES "${planted}")
    message(FATAL_ERROR "the layering check let an include back up through:\n${planted}\n${output}")
  endif()
endforeach()
if(output MATCHES "Fine")
  message(FATAL_ERROR "the layering check flagged an include that stays in its layer:\n${output}")
endif()
