# Writes the bundle's share/Info.json (run by the build with -D values, see
# CMakeLists.txt): the keys of every program and the digests of what the
# helper stages, each taken from the file now in the bundle.
function(digest variable file)
  if(EXISTS ${BUNDLE}/${file})
    file(SHA256 ${BUNDLE}/${file} value)
    set(${variable} "${value}" PARENT_SCOPE)
  else()
    set(${variable} "" PARENT_SCOPE)
  endif()
endfunction()

digest(helper libexec/TovikVPNHelper)
digest(bridge libexec/tovik-oc-bridge)
digest(dns libexec/tovik-ovpn-dns)
digest(charon engines/charon)
digest(openvpn engines/openvpn)
digest(vpnc engines/vpnc-script)
digest(swconf share/strongswan.conf)

# Keys in sorted order, as every JSON file of the system is written; a file
# that is missing leaves its key out, so the helper runs without engines.
set(codes "")
foreach(pair "charon|${charon}" "helper|${helper}" "oc-bridge|${bridge}" "openvpn|${openvpn}" "openvpn-dns|${dns}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 value)
  if(value)
    if(codes)
      string(APPEND codes ",")
    endif()
    string(APPEND codes "\n    \"${PREFIX}.${name}\": \"${value}\"")
  endif()
endforeach()

set(text "{\n")
string(APPEND text "  \"CFBundleShortVersionString\": \"${VERSION}\",\n")
string(APPEND text "  \"TovikAppBundleIdentifier\": \"${APP}\",\n")
string(APPEND text "  \"TovikBridgeIdentifier\": \"${PREFIX}.oc-bridge\",\n")
string(APPEND text "  \"TovikCharonIdentifier\": \"${PREFIX}.charon\",\n")
string(APPEND text "  \"TovikCodeDigests\": {${codes}\n  },\n")
string(APPEND text "  \"TovikHelperClientGroup\": \"${CLIENT_GROUP}\",\n")
string(APPEND text "  \"TovikHelperLabel\": \"${LABEL}\",\n")
string(APPEND text "  \"TovikOpenVPNDNSIdentifier\": \"${PREFIX}.openvpn-dns\",\n")
string(APPEND text "  \"TovikOpenVPNIdentifier\": \"${PREFIX}.openvpn\",\n")
if(swconf)
  string(APPEND text "  \"TovikStrongswanConfSHA256\": \"${swconf}\",\n")
endif()
string(APPEND text "  \"TovikTeamIdentifier\": \"${TEAM}\"")
if(vpnc)
  string(APPEND text ",\n  \"TovikVpncScriptSHA256\": \"${vpnc}\"")
endif()
string(APPEND text "\n}\n")

# Replaced in one step, never seen half written; readable by all, writable by
# its owner only (the helper refuses it otherwise).
file(WRITE ${OUTPUT}.new "${text}")
file(CHMOD ${OUTPUT}.new PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME ${OUTPUT}.new ${OUTPUT})
