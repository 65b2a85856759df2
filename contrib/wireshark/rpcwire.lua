-- rpcwire.lua: a Wireshark dissector for the rpcwire call protocol (frames on TCP, port 9999 by
-- default) and its discovery probes and replies (UDP port 30001).
--
-- Install: copy this file into Wireshark's personal Lua plugins folder (Help > About Wireshark >
-- Folders > Personal Lua Plugins, usually ~/.local/lib/wireshark/plugins/), or run
--   wireshark -X lua_script:rpcwire.lua     tshark -X lua_script:rpcwire.lua -r capture.pcapng
-- The TCP port is a preference (Edit > Preferences > Protocols > RPCWIRE, or
-- -o rpcwire.tcp_port:7000); any other port works through Decode As (-d tcp.port==7000,rpcwire).
--
-- A frame: u16 id, u16 name_len, u16 active (0 reply, else request), u16 paramcnt, u32 len,
-- i32 result, i32 time_stamp, the name, paramcnt times (i32 length, bytes), then u32 check =
-- len + paramcnt + id + result modulo 2^32 at offset len. All little-endian, no padding.

local HEADER_LEN = 20
local MAX_FRAME = 200000000
local MAX_PARAMS = 1280
local MAX_NAME = 31
local DISCOVERY_PORT = 30001

local result_names = {
  [0] = "OK",
  [-1000] = "ERR_FAILED",
  [-997] = "ERR_WAIT_REPLY",
  [-996] = "ERR_INVALID_HANDLE",
  [-993] = "ERR_NOT_CONNECTED",
  [-992] = "ERR_NO_CALLBACK",
  [-990] = "ERR_OVER_LIMIT",
  [-988] = "ERR_BAD_ID",
  [-985] = "ERR_EXISTS",
  [-984] = "ERR_STATE",
  [-955] = "ERR_BAD_IP",
  [-952] = "ERR_SEND",
  [-950] = "ERR_PARSE",
  [-1200] = "ERR_UNSUPPORTED",
}

local function result_name(code)
  return result_names[code] or ("code " .. code)
end

-- ---- The call protocol ----------------------------------------------------------------------

local rpcwire = Proto("rpcwire", "rpcwire Remote Call Protocol")

local f = {
  id = ProtoField.uint16("rpcwire.id", "Slot id", base.DEC),
  name_len = ProtoField.uint16("rpcwire.name_len", "Name length", base.DEC),
  active = ProtoField.uint16("rpcwire.active", "Active", base.DEC),
  type = ProtoField.string("rpcwire.type", "Type"),
  request = ProtoField.bool("rpcwire.request", "Is request"),
  paramcnt = ProtoField.uint16("rpcwire.paramcnt", "Parameter count", base.DEC),
  len = ProtoField.uint32("rpcwire.len", "Length (header, name, parameters)", base.DEC),
  result = ProtoField.int32("rpcwire.result", "Result", base.DEC, result_names),
  result_name = ProtoField.string("rpcwire.result_name", "Result name"),
  resend = ProtoField.bool("rpcwire.resend", "Resent request"),
  time_stamp = ProtoField.int32("rpcwire.time_stamp", "Time-stamp", base.DEC),
  name = ProtoField.string("rpcwire.name", "Function name"),
  param = ProtoField.bytes("rpcwire.param", "Parameter"),
  param_index = ProtoField.uint16("rpcwire.param.index", "Index", base.DEC),
  param_len = ProtoField.int32("rpcwire.param.len", "Length", base.DEC),
  param_data = ProtoField.bytes("rpcwire.param.data", "Data"),
  param_text = ProtoField.string("rpcwire.param.text", "Text"),
  param_i32 = ProtoField.int32("rpcwire.param.i32", "As i32", base.DEC),
  check = ProtoField.uint32("rpcwire.check", "Check", base.HEX),
  check_computed = ProtoField.uint32("rpcwire.check.computed", "Computed check", base.HEX),
  check_status = ProtoField.uint8("rpcwire.check.status", "Check status", base.DEC,
                                  { [0] = "Bad", [1] = "Good" }),
  response_in = ProtoField.framenum("rpcwire.response_in", "Response in", base.NONE,
                                    frametype.RESPONSE),
  request_in = ProtoField.framenum("rpcwire.request_in", "Request in", base.NONE,
                                   frametype.REQUEST),
  response_time = ProtoField.relative_time("rpcwire.time", "Response time"),
}
rpcwire.fields = f

local ef = {
  bad_check = ProtoExpert.new("rpcwire.check.bad", "Bad check", expert.group.CHECKSUM,
                              expert.severity.ERROR),
  bad_header = ProtoExpert.new("rpcwire.header.bad", "Header outside the limits",
                               expert.group.MALFORMED, expert.severity.ERROR),
  bad_param = ProtoExpert.new("rpcwire.param.bad", "Parameters inconsistent with the length",
                              expert.group.MALFORMED, expert.severity.ERROR),
  no_response = ProtoExpert.new("rpcwire.no_response", "No reply seen for this request",
                                expert.group.SEQUENCE, expert.severity.NOTE),
  failed = ProtoExpert.new("rpcwire.failed", "The call failed", expert.group.RESPONSE_CODE,
                           expert.severity.NOTE),
}
rpcwire.experts = { ef.bad_check, ef.bad_header, ef.bad_param, ef.no_response, ef.failed }

rpcwire.prefs.tcp_port = Pref.uint("TCP port", 9999, "TCP port of rpcwire channels and proxies")

local tcp_stream = Field.new("tcp.stream")

-- Matching, filled on the first pass and read on every later one:
--   calls[key] = { req = frame, req_time = seconds, rep = frame, rep_time = seconds }
--   pdus["frame:index"] = the call of that PDU, and whether it was a request
local calls = {}
local pdus = {}

function rpcwire.init()
  calls = {}
  pdus = {}
end

local function printable_text(tvb, offset, length)
  -- A text parameter: printable characters (tabs and line ends allowed) and a final NUL.
  if length < 1 or tvb(offset + length - 1, 1):uint() ~= 0 then return nil end
  if length > 4096 then return nil end
  local bytes = tvb(offset, length - 1):bytes()
  for i = 0, bytes:len() - 1 do
    local c = bytes:get_index(i)
    if (c < 0x20 or c > 0x7e) and c ~= 9 and c ~= 10 and c ~= 13 then return nil end
  end
  return tvb(offset, length - 1):string()
end

local function ts_diff(later, earlier)
  local d = later - earlier
  local secs = math.floor(d)
  return NSTime.new(secs, math.floor((d - secs) * 1e9 + 0.5))
end

-- Dissects one frame at `offset`; returns the bytes consumed, or -(bytes missing) when the frame
-- goes on in later segments (DESEGMENT_ONE_MORE_SEGMENT when even the header is incomplete).
local function dissect_frame(tvb, pinfo, tree, offset, index)
  local avail = tvb:len() - offset
  if avail < HEADER_LEN then return -DESEGMENT_ONE_MORE_SEGMENT end
  local id = tvb(offset, 2):le_uint()
  local name_len = tvb(offset + 2, 2):le_uint()
  local active = tvb(offset + 4, 2):le_uint()
  local paramcnt = tvb(offset + 6, 2):le_uint()
  local len = tvb(offset + 8, 4):le_uint()
  local result = tvb(offset + 12, 4):le_int()
  local stamp = tvb(offset + 16, 4):le_int()

  -- A length the receiver cannot frame: nothing behind it can be trusted.
  if len < HEADER_LEN or len > MAX_FRAME then
    local t = tree:add(rpcwire, tvb(offset, avail), "rpcwire, unframeable data")
    t:add_le(f.len, tvb(offset + 8, 4))
    t:add_proto_expert_info(ef.bad_header, "Length " .. len .. " outside 20-200,000,000")
    return avail
  end
  local total = len + 4
  if avail < total then return -(total - avail) end

  local is_request = active ~= 0
  local name = ""
  local name_ok = name_len >= 1 and name_len <= MAX_NAME and HEADER_LEN + name_len <= len
  if name_ok then name = tvb(offset + HEADER_LEN, name_len):string() end

  local t = tree:add(rpcwire, tvb(offset, total))
  t:add_le(f.id, tvb(offset, 2))
  t:add_le(f.name_len, tvb(offset + 2, 2))
  t:add_le(f.active, tvb(offset + 4, 2))
  t:add(f.type, is_request and "Request" or "Reply"):set_generated()
  t:add(f.request, is_request):set_generated()
  t:add_le(f.paramcnt, tvb(offset + 6, 2))
  t:add_le(f.len, tvb(offset + 8, 4))
  local rt = t:add_le(f.result, tvb(offset + 12, 4))
  t:add(f.result_name, result_name(result)):set_generated()
  if is_request and result == -997 then t:add(f.resend, true):set_generated() end
  t:add_le(f.time_stamp, tvb(offset + 16, 4))
  if not name_ok or id >= 64 or paramcnt > MAX_PARAMS then
    t:add_proto_expert_info(ef.bad_header, "Header outside the limits (id < 64, name 1-31 " ..
                            "bytes, at most 1280 parameters): a receiver drops this frame")
  end
  if name_ok then t:add(f.name, tvb(offset + HEADER_LEN, name_len)) end

  -- Parameters, within the parameter area up to `len`.
  local p = offset + HEADER_LEN + (name_ok and name_len or 0)
  local area_end = offset + len
  local shown = 0
  local params_ok = name_ok
  if name_ok then
    for i = 1, paramcnt do
      if p + 4 > area_end then params_ok = false break end
      local plen = tvb(p, 4):le_int()
      if plen < 0 or p + 4 + plen > area_end then params_ok = false break end
      local pt = t:add(f.param, tvb(p, 4 + plen))
      pt:set_text(string.format("Parameter %d: %d bytes", i, plen))
      pt:add(f.param_index, i):set_generated()
      pt:add_le(f.param_len, tvb(p, 4))
      if plen > 0 then
        pt:add(f.param_data, tvb(p + 4, plen))
        local text = printable_text(tvb, p + 4, plen)
        if text then
          pt:add(f.param_text, tvb(p + 4, plen), text)
          pt:append_text(': "' .. text .. '"')
        end
        if plen == 4 then
          pt:add_le(f.param_i32, tvb(p + 4, 4))
          if not text then pt:append_text(": " .. tvb(p + 4, 4):le_int()) end
        end
      end
      p = p + 4 + plen
      shown = i
    end
    if p ~= area_end then params_ok = false end
  end
  if not params_ok then
    t:add_proto_expert_info(ef.bad_param, string.format(
      "%d of %d parameters fit before offset %d", shown, paramcnt, len))
  end

  -- The check: the receiver drops a frame whose check disagrees with its header.
  local check = tvb(offset + len, 4):le_uint()
  local computed = (len + paramcnt + id + result) % 4294967296
  local ct = t:add_le(f.check, tvb(offset + len, 4))
  t:add(f.check_computed, computed):set_generated()
  local good = check == computed
  t:add(f.check_status, good and 1 or 0):set_generated()
  if good then
    ct:append_text(" [correct]")
  else
    ct:append_text(string.format(" [incorrect, should be 0x%08x]", computed))
    ct:add_proto_expert_info(ef.bad_check)
  end

  -- Requests and replies: the reply carries the request's slot id and time-stamp back, on the
  -- same connection in the other direction. Key on the caller's end of the connection.
  local stream = tcp_stream()
  local caller = is_request and (tostring(pinfo.src) .. ":" .. pinfo.src_port)
                 or (tostring(pinfo.dst) .. ":" .. pinfo.dst_port)
  local key = string.format("%s|%s|%d|%d|%s", stream and tostring(stream) or "?", caller, id,
                            stamp, name)
  local pdu_key = pinfo.number .. ":" .. index
  if good and not pinfo.visited then
    local c = calls[key]
    if is_request then
      if c == nil or c.rep ~= nil then
        c = { req = pinfo.number, req_time = pinfo.abs_ts }
        calls[key] = c
      end
    elseif c ~= nil and c.rep == nil then
      c.rep = pinfo.number
      c.rep_time = pinfo.abs_ts
    end
    pdus[pdu_key] = c
  end
  local c = pdus[pdu_key]
  if is_request then
    if c and c.rep then
      t:add(f.response_in, c.rep):set_generated()
    elseif good and pinfo.visited then
      t:add_proto_expert_info(ef.no_response)
    end
  elseif c and c.req then
    t:add(f.request_in, c.req):set_generated()
    t:add(f.response_time, ts_diff(c.rep_time, c.req_time)):set_generated()
  end
  if not is_request and result ~= 0 then
    rt:add_proto_expert_info(ef.failed, "Result " .. result_name(result))
  end

  local summary = string.format("%s %s id=%d%s", is_request and "Request" or "Reply",
                                name ~= "" and name or "?", id,
                                is_request and string.format(" params=%d", paramcnt)
                                or string.format(" %s params=%d", result_name(result), paramcnt))
  if not good then summary = summary .. " [BAD CHECK]" end
  t:append_text(", " .. summary)
  if index == 1 then pinfo.cols.info:set(summary) else pinfo.cols.info:append("; " .. summary) end
  return total
end

function rpcwire.dissector(tvb, pinfo, tree)
  local length = tvb:len()
  if length == 0 then return 0 end
  pinfo.cols.protocol = "RPCWIRE"
  local offset = 0
  local index = 1
  while offset < length do
    local n = dissect_frame(tvb, pinfo, tree, offset, index)
    if n < 0 then
      -- The frame continues in the following segments: ask TCP for the rest.
      pinfo.desegment_offset = offset
      pinfo.desegment_len = -n
      return length
    end
    offset = offset + n
    index = index + 1
  end
  return offset
end

-- ---- Discovery --------------------------------------------------------------------------------

local disc = Proto("rpcwire_disc", "rpcwire Discovery")
local d = {
  type = ProtoField.string("rpcwire_disc.type", "Type"),
  probe = ProtoField.uint32("rpcwire_disc.probe", "Probe", base.HEX),
  expected = ProtoField.uint16("rpcwire_disc.expected_echo", "Echo expected in the reply",
                               base.DEC),
  desc = ProtoField.string("rpcwire_disc.desc", "Description"),
  ip = ProtoField.string("rpcwire_disc.ip", "Address"),
  port = ProtoField.uint16("rpcwire_disc.port", "TCP port", base.DEC),
  echo = ProtoField.uint16("rpcwire_disc.echo", "Echo", base.DEC),
  response_in = ProtoField.framenum("rpcwire_disc.response_in", "Reply in", base.NONE,
                                    frametype.RESPONSE),
  request_in = ProtoField.framenum("rpcwire_disc.request_in", "Probe in", base.NONE,
                                   frametype.REQUEST),
  response_time = ProtoField.relative_time("rpcwire_disc.time", "Response time"),
}
disc.fields = d
local ed = {
  unknown = ProtoExpert.new("rpcwire_disc.unknown", "Neither a probe (4 bytes) nor a reply " ..
                            "(52 bytes)", expert.group.MALFORMED, expert.severity.WARN),
  unmatched = ProtoExpert.new("rpcwire_disc.unmatched", "No probe with this echo", expert.group
                              .SEQUENCE, expert.severity.WARN),
}
disc.experts = { ed.unknown, ed.unmatched }

-- probes[prober endpoint .. echo] = { probe = frame, time, reply = frame, reply_time }
local probes = {}
local disc_frames = {}
function disc.init()
  probes = {}
  disc_frames = {}
end

local function echo_of(probe)
  return ((probe % 65536) + math.floor(probe / 65536)) % 65536
end

local function cstring(tvb, offset, size)
  local s = tvb(offset, size):stringz()
  return s
end

function disc.dissector(tvb, pinfo, tree)
  local length = tvb:len()
  pinfo.cols.protocol = "RPCWIRE-DISC"
  local t = tree:add(disc, tvb())
  if length == 4 then
    local probe = tvb(0, 4):le_uint()
    local echo = echo_of(probe)
    t:add(d.type, "Probe"):set_generated()
    t:add_le(d.probe, tvb(0, 4))
    t:add(d.expected, echo):set_generated()
    local key = tostring(pinfo.src) .. ":" .. pinfo.src_port .. "|" .. echo
    if not pinfo.visited then
      local e = { probe = pinfo.number, time = pinfo.abs_ts }
      probes[key] = e
      disc_frames[pinfo.number] = e
    end
    local e = disc_frames[pinfo.number]
    if e and e.reply then t:add(d.response_in, e.reply):set_generated() end
    pinfo.cols.info:set(string.format("Probe 0x%08x (echo %d)", probe, echo))
    t:append_text(string.format(", Probe 0x%08x", probe))
  elseif length == 52 then
    local desc = cstring(tvb, 0, 32)
    local ip = cstring(tvb, 32, 16)
    local port = tvb(48, 2):le_uint()
    local echo = tvb(50, 2):le_uint()
    t:add(d.type, "Reply"):set_generated()
    t:add(d.desc, tvb(0, 32), desc)
    t:add(d.ip, tvb(32, 16), ip)
    t:add_le(d.port, tvb(48, 2))
    t:add_le(d.echo, tvb(50, 2))
    local key = tostring(pinfo.dst) .. ":" .. pinfo.dst_port .. "|" .. echo
    if not pinfo.visited then
      local e = probes[key]
      if e and e.reply == nil then
        e.reply = pinfo.number
        e.reply_time = pinfo.abs_ts
      end
      disc_frames[pinfo.number] = e or false
    end
    local e = disc_frames[pinfo.number]
    if e then
      t:add(d.request_in, e.probe):set_generated()
      t:add(d.response_time, ts_diff(e.reply_time, e.time)):set_generated()
    else
      t:add_proto_expert_info(ed.unmatched)
    end
    pinfo.cols.info:set(string.format('Reply "%s" %s:%d (echo %d)', desc, ip, port, echo))
    t:append_text(string.format(', Reply "%s" %s:%d', desc, ip, port))
  else
    t:add(d.type, "Unknown"):set_generated()
    t:add_proto_expert_info(ed.unknown)
    pinfo.cols.info:set(string.format("Unknown %d-byte datagram", length))
  end
  return length
end

-- ---- Registration -----------------------------------------------------------------------------

local tcp_table = DissectorTable.get("tcp.port")
local registered_port = nil

local function register_tcp(port)
  if registered_port == port then return end
  if registered_port ~= nil and registered_port ~= 0 then
    tcp_table:remove(registered_port, rpcwire)
  end
  if port ~= 0 then tcp_table:add(port, rpcwire) end
  registered_port = port
end

function rpcwire.prefs_changed()
  register_tcp(rpcwire.prefs.tcp_port)
end

register_tcp(rpcwire.prefs.tcp_port)
DissectorTable.get("udp.port"):add(DISCOVERY_PORT, disc)
