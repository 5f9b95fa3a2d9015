-- wrk script: every request is the same IPP Get-Printer-Attributes POST.
-- Argument: the printer URI named in the request.

local function u16(n)
  return string.char(math.floor(n / 256), n % 256)
end

local function attr(tag, name, value)
  return string.char(tag) .. u16(#name) .. name .. u16(#value) .. value
end

function init(args)
  local uri = args[1] or "ipp://127.0.0.1/ipp/print"
  local wanted = {"copies-supported", "charset-supported", "printer-state",
                  "printer-state-reasons", "printer-is-accepting-jobs",
                  "document-format-supported"}
  local requested = attr(0x44, "requested-attributes", wanted[1])
  for i = 2, #wanted do
    requested = requested .. attr(0x44, "", wanted[i])
  end
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/ipp"
  -- version 1.1, Get-Printer-Attributes, request-id 1, operation group
  wrk.body = string.char(1, 1, 0, 0x0b, 0, 0, 0, 1, 0x01)
    .. attr(0x47, "attributes-charset", "utf-8")
    .. attr(0x48, "attributes-natural-language", "en")
    .. attr(0x45, "printer-uri", uri)
    .. attr(0x42, "requesting-user-name", "bench")
    .. requested
    .. string.char(0x03)
end

local failures = 0

function response(status, headers, body)
  -- status-code is bytes 3-4 of the IPP response; 0 is successful-ok.
  if status ~= 200 or #body < 8 or body:byte(3) ~= 0 or body:byte(4) ~= 0 then
    failures = failures + 1
  end
end

function done(summary, latency, requests)
  io.write(string.format("failed replies: %d\n", failures))
end
