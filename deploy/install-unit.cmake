# Install step for the unit: points ExecStart at the binary under the final prefix.
if(IS_ABSOLUTE "${MAPPER_BINDIR}")
  set(bindir "${MAPPER_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${MAPPER_BINDIR}")
endif()
file(READ "${MAPPER_UNIT_SOURCE}" unit)
string(REPLACE "ExecStart=/usr/local/bin/ipv6-mapper" "ExecStart=${bindir}/ipv6-mapper" unit
               "${unit}")
file(WRITE "${MAPPER_UNIT_STAGING}/ipv6-mapper.service" "${unit}")
file(INSTALL "${MAPPER_UNIT_STAGING}/ipv6-mapper.service"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
