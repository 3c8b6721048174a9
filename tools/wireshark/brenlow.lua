-- Wireshark dissector for Brenlow's two wire protocols.
--
--  * Discovery frames, ethertype 0x8333 (protocol "brenlow"):
--      current protocol: a 20-byte header starting "VELMOR", then the search
--        probe (command 0), the search reply (command 1, one 476-byte device
--        entry after another) or the set-network request (command 2, the
--        168-byte network parameters);
--      legacy protocol: the 66-byte probe (zeros, or the first 66 bytes of a
--        search probe in a combined search), the 280-byte reply carrying a
--        192-byte device summary at frame offset 28, and the 1024-byte
--        change-IP frame.
--  * Control connection, TCP port 5198 (protocol "brenlow_ctrl"): a 140-byte
--    message header, then the body; the login request with its password
--    masked, the login summary, status words and the catalogue's own
--    blocks, every command code by name.
--
-- All integers are little-endian. Texts are GBK in fixed-width fields, ending
-- at the first NUL or at the field's end; they are decoded as GB18030 (a
-- superset of GBK) where this Wireshark offers it.
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/ (or the global
-- plugin folder), or load it for one run:
--   tshark -X lua_script:tools/wireshark/brenlow.lua -r capture.pcap -V
--
-- One file on purpose, though long: Wireshark loads a plugin as a single
-- script, and an operator copies this one file onto a bench PC. It reads
-- as the frame layouts do: the shared helpers, then the discovery frames,
-- then the control connection.

local TEXT_ENCODING = ENC_GB18030 or ENC_ASCII

---------------------------------------------------------------------------
-- Shared helpers

-- The text of a fixed-width field: up to the first NUL or the field's end.
-- (TvbRange:string() cuts a decoded text to the range's byte count, which
-- loses the end of any text with two-byte characters; stringz() does not.)
local function fixed_text(tvb, offset, width)
  local n = 0
  while n < width and tvb(offset + n, 1):uint() ~= 0 do
    n = n + 1
  end
  if n == 0 then
    return "", 0
  end
  if n < width then
    return tvb(offset, n + 1):stringz(TEXT_ENCODING), n
  end
  -- A field filled to its end has no NUL to stop at: decode a terminated copy.
  local copy = tvb(offset, width):bytes()
  copy:append(ByteArray.new("00"))
  return copy:tvb("Unterminated text")(0, width + 1):stringz(TEXT_ENCODING), n
end

local function add_text(tree, field, tvb, offset, width)
  local text = fixed_text(tvb, offset, width)
  tree:add(field, tvb(offset, width), text)
  return text
end

local function all_zero(tvb, offset, length)
  for i = 0, length - 1 do
    if tvb(offset + i, 1):uint() ~= 0 then
      return false
    end
  end
  return true
end

-- The label of the device list's first column for a type code.
local function device_type_label(t)
  if t >= 60000 and t <= 69999 then return "IP摄像机" end
  if (t >= 50000 and t <= 59999) or (t >= 100000 and t <= 109999) then return "NVR" end
  if t >= 40000 and t <= 40999 then return "3511" end
  if t >= 41000 and t <= 41999 then return "3512" end
  if t >= 42000 and t <= 42999 then return "3515" end
  if t >= 40000 and t <= 49999 then return "35XX" end
  if t >= 120000 and t <= 130000 then return "硬件解码器" end
  return "未知"
end

---------------------------------------------------------------------------
-- Discovery, ethertype 0x8333

local disc = Proto("brenlow", "Brenlow discovery")

local discovery_commands = {
  [0] = "Search probe",
  [1] = "Search reply",
  [2] = "Set-network request",
}

local df = {
  kind = ProtoField.string("brenlow.kind", "Frame"),
  -- DiscoveryHeader
  magic = ProtoField.string("brenlow.magic", "Magic"),
  version = ProtoField.uint8("brenlow.version", "Version"),
  reserved = ProtoField.uint8("brenlow.reserved", "Reserved"),
  body_length = ProtoField.uint32("brenlow.body_length", "Body length"),
  command = ProtoField.uint32("brenlow.command", "Command", base.DEC, discovery_commands),
  sequence = ProtoField.uint32("brenlow.sequence", "Sequence"),
  probe_text = ProtoField.string("brenlow.probe.text", "Probe text"),
  probe_rest = ProtoField.bytes("brenlow.probe.rest", "Probe padding"),
  entry_count = ProtoField.uint32("brenlow.entry_count", "Entries"),
  trailing = ProtoField.bytes("brenlow.trailing", "Bytes after the last whole entry"),
  -- DeviceEntry
  entry = ProtoField.bytes("brenlow.entry", "Device entry"),
  device_name = ProtoField.string("brenlow.entry.device_name", "Device name"),
  mac = ProtoField.ether("brenlow.entry.mac", "MAC address"),
  entry_reserved = ProtoField.bytes("brenlow.entry.reserved", "Reserved"),
  device_type = ProtoField.uint32("brenlow.entry.device_type", "Device type"),
  type_label = ProtoField.string("brenlow.entry.type_label", "Device class"),
  aux_value1 = ProtoField.uint32("brenlow.entry.aux_value1", "Aux value 1"),
  aux_value2 = ProtoField.uint32("brenlow.entry.aux_value2", "Aux value 2"),
  version_text = ProtoField.string("brenlow.entry.version_text", "Version"),
  aux_name = ProtoField.string("brenlow.entry.aux_name", "Aux name"),
  aux_text = ProtoField.string("brenlow.entry.aux_text", "Aux text"),
  -- NetParams (in a DeviceEntry and as the set-network body)
  net = ProtoField.bytes("brenlow.net", "Network parameters"),
  net_reserved1 = ProtoField.bytes("brenlow.net.reserved1", "Reserved 1"),
  net_ip = ProtoField.string("brenlow.net.ip", "IP address"),
  net_mask = ProtoField.string("brenlow.net.mask", "Subnet mask"),
  net_dns = ProtoField.string("brenlow.net.dns", "DNS server"),
  net_reserved2 = ProtoField.bytes("brenlow.net.reserved2", "Reserved 2"),
  net_gateway = ProtoField.string("brenlow.net.gateway", "Gateway"),
  net_reserved3 = ProtoField.bytes("brenlow.net.reserved3", "Reserved 3"),
  -- Legacy probe and reply (LegacyDeviceInfo)
  legacy_probe = ProtoField.bytes("brenlow.legacy.probe", "Legacy probe"),
  legacy_lead_in = ProtoField.bytes("brenlow.legacy.lead_in", "Not interpreted"),
  legacy_info = ProtoField.bytes("brenlow.legacy.info", "Legacy device summary"),
  legacy_version_text = ProtoField.string("brenlow.legacy.version_text", "Version"),
  legacy_aux_text = ProtoField.string("brenlow.legacy.aux_text", "Aux text"),
  legacy_mac_text = ProtoField.string("brenlow.legacy.mac_text", "MAC text"),
  legacy_ip = ProtoField.string("brenlow.legacy.ip", "IP address"),
  legacy_mask = ProtoField.string("brenlow.legacy.mask", "Subnet mask"),
  legacy_device_type = ProtoField.uint32("brenlow.legacy.device_type", "Device type"),
  legacy_type_label = ProtoField.string("brenlow.legacy.type_label", "Device class"),
  legacy_control_port = ProtoField.int32("brenlow.legacy.control_port", "Control port"),
  legacy_aux_value1 = ProtoField.uint32("brenlow.legacy.aux_value1", "Aux value 1"),
  legacy_aux_value2 = ProtoField.uint32("brenlow.legacy.aux_value2", "Aux value 2"),
  legacy_trailer = ProtoField.bytes("brenlow.legacy.trailer", "Not interpreted"),
  -- Legacy change-IP frame
  change_ip_lead_in = ProtoField.bytes("brenlow.change_ip.lead_in", "Lead-in"),
  change_ip_command = ProtoField.uint32("brenlow.change_ip.command", "Command"),
  change_ip_mac_text = ProtoField.string("brenlow.change_ip.mac_text", "MAC text"),
  change_ip_ip = ProtoField.string("brenlow.change_ip.ip", "New IP address"),
  change_ip_mask = ProtoField.string("brenlow.change_ip.mask", "New subnet mask"),
  change_ip_padding = ProtoField.bytes("brenlow.change_ip.padding", "Padding"),
}
disc.fields = df

local HEADER_SIZE = 20
local ENTRY_SIZE = 476
local NET_PARAMS_SIZE = 168
local LEGACY_PROBE_SIZE = 66
local LEGACY_REPLY_PAYLOAD = 266 -- a 280-byte frame
local LEGACY_INFO_OFFSET = 14 -- frame offset 28
local CHANGE_IP_PAYLOAD = 1010 -- a 1024-byte frame

local function add_net_params(tree, tvb, offset)
  local net = tree:add(df.net, tvb(offset, NET_PARAMS_SIZE))
  net:add(df.net_reserved1, tvb(offset, 2))
  local ip = add_text(net, df.net_ip, tvb, offset + 2, 32)
  local mask = add_text(net, df.net_mask, tvb, offset + 34, 32)
  local dns = add_text(net, df.net_dns, tvb, offset + 66, 32)
  net:add(df.net_reserved2, tvb(offset + 98, 32))
  local gateway = add_text(net, df.net_gateway, tvb, offset + 130, 32)
  net:add(df.net_reserved3, tvb(offset + 162, 6))
  net:set_text(string.format("Network parameters: %s/%s gateway %s DNS %s", ip, mask, gateway, dns))
  return ip
end

local function add_device_entry(tree, tvb, offset, index)
  local entry = tree:add(df.entry, tvb(offset, ENTRY_SIZE))
  local name = add_text(entry, df.device_name, tvb, offset, 128)
  entry:add(df.mac, tvb(offset + 128, 6))
  entry:add(df.entry_reserved, tvb(offset + 134, 2))
  local ip = add_net_params(entry, tvb, offset + 136)
  local device_type = tvb(offset + 304, 4):le_uint()
  entry:add_le(df.device_type, tvb(offset + 304, 4))
  entry:add(df.type_label, tvb(offset + 304, 4), device_type_label(device_type)):set_generated()
  entry:add_le(df.aux_value1, tvb(offset + 308, 4))
  entry:add_le(df.aux_value2, tvb(offset + 312, 4))
  add_text(entry, df.version_text, tvb, offset + 316, 32)
  add_text(entry, df.aux_name, tvb, offset + 348, 32)
  add_text(entry, df.aux_text, tvb, offset + 380, 96)
  local mac = tostring(tvb(offset + 128, 6):ether())
  entry:set_text(string.format("Device entry %d: %s, %s, %s, %s", index, name, mac, ip,
                               device_type_label(device_type)))
  return mac
end

local function dissect_current(tvb, pinfo, tree)
  local length = tvb:len()
  if length < HEADER_SIZE then
    tree:add(df.kind, tvb(), "truncated current-protocol header")
    pinfo.cols.info = "Brenlow: truncated header"
    return
  end
  tree:add(df.magic, tvb(0, 6))
  tree:add(df.version, tvb(6, 1))
  tree:add(df.reserved, tvb(7, 1))
  tree:add_le(df.body_length, tvb(8, 4))
  tree:add_le(df.command, tvb(12, 4))
  tree:add_le(df.sequence, tvb(16, 4))
  local body_length = tvb(8, 4):le_uint()
  local command = tvb(12, 4):le_uint()
  local sequence = tvb(16, 4):le_uint()
  local body_available = length - HEADER_SIZE

  if command == 0 then
    local kind = "search probe"
    if length == LEGACY_PROBE_SIZE then
      -- The combined search repeats the search probe's first 66 bytes.
      kind = "legacy probe"
    end
    tree:add(df.kind, tvb(0, HEADER_SIZE), kind)
    if body_available >= 4 then
      add_text(tree, df.probe_text, tvb, HEADER_SIZE, 4)
      if body_available > 4 then
        tree:add(df.probe_rest, tvb(HEADER_SIZE + 4, body_available - 4))
      end
    end
    if kind == "legacy probe" then
      pinfo.cols.info = string.format("Legacy probe (search probe's first 66 bytes, seq %d)", sequence)
    else
      pinfo.cols.info = string.format("Search probe, seq %d", sequence)
    end
  elseif command == 1 then
    tree:add(df.kind, tvb(0, HEADER_SIZE), "search reply")
    local announced = math.floor(body_length / ENTRY_SIZE)
    local captured = math.floor(body_available / ENTRY_SIZE)
    local count = math.min(announced, captured)
    tree:add(df.entry_count, tvb(8, 4), count):set_generated()
    local macs = {}
    for k = 0, count - 1 do
      macs[#macs + 1] = add_device_entry(tree, tvb, HEADER_SIZE + k * ENTRY_SIZE, k)
    end
    local used = HEADER_SIZE + count * ENTRY_SIZE
    if length > used then
      tree:add(df.trailing, tvb(used, length - used))
    end
    pinfo.cols.info = string.format("Search reply, %d entr%s: %s", count, count == 1 and "y" or "ies",
                                    table.concat(macs, " "))
  elseif command == 2 then
    tree:add(df.kind, tvb(0, HEADER_SIZE), "set-network request")
    if body_available >= NET_PARAMS_SIZE then
      local ip = add_net_params(tree, tvb, HEADER_SIZE)
      pinfo.cols.info = string.format("Set-network request, seq %d, IP %s", sequence, ip)
    else
      pinfo.cols.info = "Set-network request (truncated)"
    end
  else
    tree:add(df.kind, tvb(0, HEADER_SIZE), "unknown command")
    pinfo.cols.info = string.format("Unknown command %d", command)
  end
end

local function dissect_legacy_reply(tvb, pinfo, tree)
  tree:add(df.kind, tvb(), "legacy reply")
  tree:add(df.legacy_lead_in, tvb(0, LEGACY_INFO_OFFSET))
  local o = LEGACY_INFO_OFFSET
  local info = tree:add(df.legacy_info, tvb(o, 192))
  add_text(info, df.legacy_version_text, tvb, o, 40)
  add_text(info, df.legacy_aux_text, tvb, o + 40, 40)
  local mac = add_text(info, df.legacy_mac_text, tvb, o + 80, 32)
  local ip = add_text(info, df.legacy_ip, tvb, o + 112, 32)
  local mask = add_text(info, df.legacy_mask, tvb, o + 144, 32)
  local device_type = tvb(o + 176, 4):le_uint()
  info:add_le(df.legacy_device_type, tvb(o + 176, 4))
  info:add(df.legacy_type_label, tvb(o + 176, 4), device_type_label(device_type)):set_generated()
  info:add_le(df.legacy_control_port, tvb(o + 180, 4))
  info:add_le(df.legacy_aux_value1, tvb(o + 184, 4))
  info:add_le(df.legacy_aux_value2, tvb(o + 188, 4))
  info:set_text(string.format("Legacy device summary: %s, %s/%s, %s", mac, ip, mask,
                              device_type_label(device_type)))
  tree:add(df.legacy_trailer, tvb(o + 192, tvb:len() - o - 192))
  pinfo.cols.info = string.format("Legacy reply: %s %s", mac, ip)
end

local function dissect_change_ip(tvb, pinfo, tree)
  tree:add(df.kind, tvb(), "change-IP request")
  tree:add(df.change_ip_lead_in, tvb(0, 14))
  tree:add_le(df.change_ip_command, tvb(14, 4))
  local mac = add_text(tree, df.change_ip_mac_text, tvb, 18, 32)
  local ip = add_text(tree, df.change_ip_ip, tvb, 50, 32)
  local mask = add_text(tree, df.change_ip_mask, tvb, 82, 32)
  tree:add(df.change_ip_padding, tvb(114, tvb:len() - 114))
  pinfo.cols.info = string.format("Change-IP request: %s to %s/%s", mac, ip, mask)
end

function disc.dissector(tvb, pinfo, tree)
  local length = tvb:len()
  if length == 0 then
    return 0
  end
  pinfo.cols.protocol = "Brenlow"
  local subtree = tree:add(disc, tvb())
  if length >= 6 and tvb(0, 6):string() == "VELMOR" then
    dissect_current(tvb, pinfo, subtree)
  elseif length == LEGACY_REPLY_PAYLOAD then
    dissect_legacy_reply(tvb, pinfo, subtree)
  elseif length == CHANGE_IP_PAYLOAD and tvb(14, 4):le_uint() == 1 then
    dissect_change_ip(tvb, pinfo, subtree)
  elseif length == LEGACY_PROBE_SIZE and all_zero(tvb, 0, length) then
    subtree:add(df.kind, tvb(), "legacy probe")
    subtree:add(df.legacy_probe, tvb())
    pinfo.cols.info = "Legacy probe"
  else
    subtree:add(df.kind, tvb(), "unknown")
    pinfo.cols.info = string.format("Unrecognised 0x8333 payload of %d bytes", length)
  end
  return length
end

DissectorTable.get("ethertype"):add(0x8333, disc)

---------------------------------------------------------------------------
-- Control connection, TCP port 5198

local ctrl = Proto("brenlow_ctrl", "Brenlow control")

local CONTROL_PORT = 5198
local MESSAGE_HEADER_SIZE = 140
local MAX_BODY_LENGTH = 4096

-- Every code of the catalogue and of the login, by the operation's name.
local command_names = {
  [0xff000001] = "Login",
  [0xff000046] = "LoginSummary",
  [0xff000011] = "Reboot",
  [0xff000012] = "Command12",
  [0xff000003] = "GetBlock03",
  [0xff000004] = "SetBlock04",
  [0xff000007] = "GetBlock07",
  [0xff000008] = "SetBlock08",
  [0xff000005] = "GetBlock05",
  [0xff000006] = "SetBlock06",
  [0xff000027] = "GetBlock27",
  [0xff000028] = "SetBlock28",
  [0xff000033] = "GetBlock33",
  [0xff000041] = "SetBlock41",
  [0xff000042] = "GetBlock42",
  [0xff000043] = "SetBlock43",
  [0xff000049] = "GetNetworkConfig",
  [0xff00004a] = "SetBlock4A",
  [0xff000014] = "GetEntryList14",
  [0xff000017] = "SetEntryList17",
  [0xff000018] = "GetBlock18",
  [0xff000019] = "SetBlock19",
  [0xff000054] = "GetWord54",
  [0xff000055] = "SetWord55",
  [0xff00004f] = "GetDeviceInfo",
  [0xff00004e] = "GetBlock4E",
  [0xff000047] = "GetTime",
  [0xff000048] = "SetTime",
  [0xff00005d] = "GetBlock5D",
  [0xff00005e] = "ExchangeBlock5E",
  [0xff000037] = "ActOnIndex37",
  [0xff00005b] = "GetBlock5B",
  [0xff00005c] = "SetBlock5C",
  [0xff000058] = "GetBlock58",
  [0xff000059] = "SetBlock59",
  [0xff00005a] = "GetBlock5A",
  [0xff001011] = "SetMac",
  [0xff001000] = "SetSerialNumber",
  [0xff00001d] = "Command1D",
  [0xff001062] = "GetBlock1062",
  [0xff001063] = "SetBlock1063",
  [0xff001052] = "CorrectBadPixels",
  [0xff001045] = "SetModel",
  [0xff001065] = "ControlLens",
  [0xff001066] = "ResetBackFocus",
  [0xff001101] = "SetBackFocusTest",
  [0xff001081] = "GetCameraType",
  [0xff001082] = "SetCameraType",
}

-- Codes whose reply body is the 4-byte status word (set and action
-- commands, and the login).
local status_word_replies = {}
for _, name in ipairs({"Login", "Reboot", "Command12", "SetBlock04", "SetBlock08", "SetBlock06",
                       "SetBlock28", "SetBlock41", "SetBlock43", "SetBlock4A", "SetEntryList17",
                       "SetBlock19", "SetWord55", "SetTime", "ActOnIndex37", "SetBlock5C",
                       "SetBlock59", "SetMac", "SetSerialNumber", "Command1D", "SetBlock1063",
                       "CorrectBadPixels", "SetModel", "ControlLens", "ResetBackFocus",
                       "SetBackFocusTest", "SetCameraType"}) do
  for code, known in pairs(command_names) do
    if known == name then
      status_word_replies[code] = true
    end
  end
end

-- Codes whose request body is a single index word.
local index_requests = {}
for _, name in ipairs({"GetBlock03", "GetBlock07", "GetBlock05", "GetBlock27", "GetBlock33",
                       "GetBlock42", "GetBlock5D", "GetBlock5B", "GetBlock58", "ActOnIndex37"}) do
  for code, known in pairs(command_names) do
    if known == name then
      index_requests[code] = true
    end
  end
end

local lens_meanings = {
  ["1/0/0"] = "start lens calibration",
  ["3/0/0"] = "end lens calibration",
  ["2/1/1"] = "move to the wide end",
  ["2/1/2"] = "move to the flange-back position",
  ["2/1/3"] = "move to the tele end",
  ["2/2/0"] = "auto focus",
  ["2/3/0"] = "manual focus one step near",
  ["2/3/1"] = "manual focus one step far",
  ["2/255/0"] = "submit the calibration",
}

local cf = {
  direction = ProtoField.string("brenlow_ctrl.direction", "Direction"),
  command = ProtoField.uint32("brenlow_ctrl.command", "Command", base.HEX, command_names),
  name = ProtoField.string("brenlow_ctrl.name", "Command name"),
  marker = ProtoField.uint32("brenlow_ctrl.marker", "Marker"),
  body_length = ProtoField.uint32("brenlow_ctrl.body_length", "Body length"),
  reserved = ProtoField.uint32("brenlow_ctrl.reserved", "Reserved"),
  status = ProtoField.uint32("brenlow_ctrl.status", "Status"),
  padding = ProtoField.bytes("brenlow_ctrl.padding", "Padding"),
  body = ProtoField.bytes("brenlow_ctrl.body", "Body"),
  -- A login request's body has no bytes value, so the password is not
  -- exported with it; its fields below show the password masked.
  login_body = ProtoField.none("brenlow_ctrl.login", "Login request"),
  body_over_limit = ProtoField.string("brenlow_ctrl.body_over_limit", "Body"),
  -- Login
  login_reserved1 = ProtoField.bytes("brenlow_ctrl.login.reserved1", "Reserved"),
  login_user = ProtoField.string("brenlow_ctrl.login.user", "User name"),
  login_password = ProtoField.string("brenlow_ctrl.login.password", "Password (masked)"),
  login_reserved2 = ProtoField.bytes("brenlow_ctrl.login.reserved2", "Reserved"),
  status_word = ProtoField.int32("brenlow_ctrl.status_word", "Status word"),
  index_count = ProtoField.int32("brenlow_ctrl.summary.index_count", "Index count"),
  summary_device_type = ProtoField.int32("brenlow_ctrl.summary.device_type", "Device type"),
  summary_rest = ProtoField.bytes("brenlow_ctrl.summary.rest", "Rest"),
  index = ProtoField.int32("brenlow_ctrl.index", "Index"),
  word = ProtoField.int32("brenlow_ctrl.word", "Word"),
  -- ClockBlock
  clock_year = ProtoField.uint16("brenlow_ctrl.clock.year", "Year"),
  clock_month = ProtoField.uint16("brenlow_ctrl.clock.month", "Month"),
  clock_day_of_week = ProtoField.uint16("brenlow_ctrl.clock.day_of_week", "Day of the week"),
  clock_day = ProtoField.uint16("brenlow_ctrl.clock.day", "Day"),
  clock_hour = ProtoField.uint16("brenlow_ctrl.clock.hour", "Hour"),
  clock_minute = ProtoField.uint16("brenlow_ctrl.clock.minute", "Minute"),
  clock_second = ProtoField.uint16("brenlow_ctrl.clock.second", "Second"),
  clock_milliseconds = ProtoField.uint16("brenlow_ctrl.clock.milliseconds", "Milliseconds"),
  -- Texts of the catalogue's blocks
  model = ProtoField.string("brenlow_ctrl.model", "Model"),
  serial_number = ProtoField.string("brenlow_ctrl.serial_number", "Serial number"),
  mac_text = ProtoField.string("brenlow_ctrl.mac_text", "MAC text"),
  gateway = ProtoField.string("brenlow_ctrl.gateway", "Gateway"),
  -- LensCommand and FocusTestCommand
  lens_action = ProtoField.uint8("brenlow_ctrl.lens.action", "Action"),
  lens_group = ProtoField.uint8("brenlow_ctrl.lens.group", "Group"),
  lens_parameter = ProtoField.uint8("brenlow_ctrl.lens.parameter", "Parameter"),
  lens_meaning = ProtoField.string("brenlow_ctrl.lens.meaning", "Meaning"),
  focus_test = ProtoField.uint8("brenlow_ctrl.focus_test.start", "Back-focus test",
                                base.DEC, {[0] = "stop", [1] = "start"}),
  -- CameraTypeBlock
  camera_first_word = ProtoField.int32("brenlow_ctrl.camera.first_word", "First word"),
  camera_second_word = ProtoField.int32("brenlow_ctrl.camera.second_word", "Second word"),
  camera_config = ProtoField.bytes("brenlow_ctrl.camera.config", "Camera configuration"),
  camera_shell = ProtoField.string("brenlow_ctrl.camera.shell_command", "Sensor command line"),
}
ctrl.fields = cf

local function name_of(code)
  return command_names[code] or string.format("unknown 0x%08x", code)
end

-- The body's own fields, where the command and direction give it a layout.
local function dissect_body(body, tree, code, is_request)
  local n = body:len()
  local name = command_names[code]
  if name == "Login" and is_request and n >= 68 then
    tree:add(cf.login_reserved1, body(0, 4))
    add_text(tree, cf.login_user, body, 4, 32)
    tree:add(cf.login_password, body(36, 32), "********")
    if n > 68 then tree:add(cf.login_reserved2, body(68, n - 68)) end
  elseif name == "LoginSummary" and not is_request then
    if n >= 4 then tree:add_le(cf.index_count, body(0, 4)) end
    if n >= 8 then
      local t = body(4, 4):le_int()
      tree:add_le(cf.summary_device_type, body(4, 4)):append_text(" (" .. device_type_label(t) .. ")")
    end
    if n > 8 then tree:add(cf.summary_rest, body(8, n - 8)) end
  elseif not is_request and status_word_replies[code] and n == 4 then
    tree:add_le(cf.status_word, body(0, 4))
  elseif is_request and index_requests[code] and n == 4 then
    tree:add_le(cf.index, body(0, 4))
  elseif is_request and name == "SetWord55" and n == 4 then
    tree:add_le(cf.word, body(0, 4))
  elseif ((name == "SetTime" and is_request) or (name == "GetTime" and not is_request)) and n >= 16 then
    tree:add_le(cf.clock_year, body(0, 2))
    tree:add_le(cf.clock_month, body(2, 2))
    tree:add_le(cf.clock_day_of_week, body(4, 2))
    tree:add_le(cf.clock_day, body(6, 2))
    tree:add_le(cf.clock_hour, body(8, 2))
    tree:add_le(cf.clock_minute, body(10, 2))
    tree:add_le(cf.clock_second, body(12, 2))
    tree:add_le(cf.clock_milliseconds, body(14, 2))
  elseif name == "GetDeviceInfo" and not is_request and n >= 64 then
    add_text(tree, cf.model, body, 0, 32)
    add_text(tree, cf.serial_number, body, 32, 32)
  elseif name == "GetNetworkConfig" and not is_request and n >= 69 then
    add_text(tree, cf.gateway, body, 68, math.min(32, n - 68))
  elseif name == "SetMac" and is_request and n >= 32 then
    add_text(tree, cf.mac_text, body, 0, 32)
  elseif name == "SetSerialNumber" and is_request and n >= 32 then
    add_text(tree, cf.serial_number, body, 0, 32)
  elseif name == "SetModel" and is_request and n >= 64 then
    add_text(tree, cf.model, body, 0, 64)
  elseif name == "ControlLens" and is_request and n >= 3 then
    local a, g, p = body(0, 1):uint(), body(1, 1):uint(), body(2, 1):uint()
    tree:add(cf.lens_action, body(0, 1))
    tree:add(cf.lens_group, body(1, 1))
    tree:add(cf.lens_parameter, body(2, 1))
    local meaning = lens_meanings[string.format("%d/%d/%d", a, g, p)] or "unknown combination"
    tree:add(cf.lens_meaning, body(0, 3), meaning):set_generated()
  elseif name == "SetBackFocusTest" and is_request and n >= 1 then
    tree:add(cf.focus_test, body(0, 1))
  elseif name == "GetCameraType" and is_request and n == 4 then
    tree:add_le(cf.camera_first_word, body(0, 4))
  elseif ((name == "SetCameraType" and is_request) or (name == "GetCameraType" and not is_request))
      and n >= 1448 then
    tree:add_le(cf.camera_first_word, body(0, 4))
    tree:add_le(cf.camera_second_word, body(4, 4))
    tree:add(cf.camera_config, body(8, 1184))
    add_text(tree, cf.camera_shell, body, 1192, 256)
  end
end

local function message_length(tvb, pinfo, offset)
  local body_length = tvb(offset + 8, 4):le_uint()
  if body_length > MAX_BODY_LENGTH then
    -- The client refuses such a message and leaves its body unread.
    return MESSAGE_HEADER_SIZE
  end
  return MESSAGE_HEADER_SIZE + body_length
end

local function dissect_message(tvb, pinfo, tree)
  local is_request = pinfo.dst_port == CONTROL_PORT
  local code = tvb(0, 4):le_uint()
  local body_length = tvb(8, 4):le_uint()
  local status = tvb(16, 4):le_uint()
  local message = tree:add(ctrl, tvb())
  message:add(cf.direction, tvb(0, 0), is_request and "request" or "reply"):set_generated()
  message:add_le(cf.command, tvb(0, 4))
  message:add(cf.name, tvb(0, 4), name_of(code)):set_generated()
  message:add_le(cf.marker, tvb(4, 4))
  message:add_le(cf.body_length, tvb(8, 4))
  message:add_le(cf.reserved, tvb(12, 4))
  message:add_le(cf.status, tvb(16, 4))
  message:add(cf.padding, tvb(20, 120))
  if body_length > MAX_BODY_LENGTH then
    message:add(cf.body_over_limit, tvb(8, 4), "longer than 4096 bytes; not read by the client")
  elseif body_length > 0 then
    local body = tvb(MESSAGE_HEADER_SIZE, body_length):tvb()
    local body_field = cf.body
    if code == 0xff000001 and is_request then
      body_field = cf.login_body
    end
    local body_tree = message:add(body_field, tvb(MESSAGE_HEADER_SIZE, body_length))
    dissect_body(body, body_tree, code, is_request)
  end
  message:set_text(string.format("Brenlow control %s: %s (0x%08x), %d body bytes, status %d",
                                 is_request and "request" or "reply", name_of(code), code,
                                 body_length, status))
  local summary = string.format("%s %s", is_request and "Request" or "Reply", name_of(code))
  if not is_request then
    summary = summary .. string.format(" status %d", status)
  end
  local info = tostring(pinfo.cols.info)
  if info:find("^Brenlow:") then
    pinfo.cols.info:append("; " .. summary)
  else
    pinfo.cols.info = "Brenlow: " .. summary
  end
  return tvb:len()
end

function ctrl.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol = "Brenlow"
  dissect_tcp_pdus(tvb, tree, MESSAGE_HEADER_SIZE, message_length, dissect_message)
  return tvb:len()
end

DissectorTable.get("tcp.port"):add(CONTROL_PORT, ctrl)
