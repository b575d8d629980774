# Writes the firmware folders the runner's error cases use, from the build's
# images in FIRMWARE into OUT: empty/, damaged/ (the RAM code a 12-byte file,
# too short for its trailer) and device/ (the RAM code a link to /dev/zero).
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${OUT}/empty ${OUT}/damaged ${OUT}/device)
file(MAKE_DIRECTORY ${OUT}/empty)
file(COPY ${FIRMWARE}/ DESTINATION ${OUT}/damaged)
file(COPY ${FIRMWARE}/ DESTINATION ${OUT}/device)
file(WRITE ${OUT}/damaged/WIFI_RAM_CODE_KQ5210.bin "KKKKKKKKKKKK")
file(REMOVE ${OUT}/device/WIFI_RAM_CODE_KQ5210.bin)
file(CREATE_LINK /dev/zero ${OUT}/device/WIFI_RAM_CODE_KQ5210.bin SYMBOLIC)
