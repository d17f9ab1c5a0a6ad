-- Race ingests for wrk against a running velmora-dev-server, each with a snapshot id of its
-- own, so every request stores a result:
--   build/devleague/velmora-dev-server --port 8787 --db /tmp/bench.db &
--   wrk -t 4 -c 4 -d 10s -s bench/wrk_ingest.lua http://127.0.0.1:8787
local counter = 0
thread_tag = "0"

local function race(id)
  local rows = { "SnapshotId,Position,Player,Points,FinishTime,WorldRecord\r\n" }
  for place = 1, 10 do
    rows[#rows + 1] = string.format("%s,%d,Player %d,%d,4%d.120,0\r\n", id, place, place,
                                    33 - 3 * place, place)
  end
  return table.concat(rows)
end

local function json_text(text)
  return '"' .. text:gsub('[\\"]', '\\%0'):gsub("\r", "\\r"):gsub("\n", "\\n") .. '"'
end

function setup(thread)
  thread:set("thread_tag", tostring(math.random(1, 1e9)))
end

function request()
  counter = counter + 1
  local id = thread_tag .. "-" .. counter
  local body = '{"streamer_username": "bench_' .. thread_tag .. '", "csv_content": ' ..
      json_text(race(id)) .. ', "summary_csv_content": "", "map_csv_content": ""}'
  return wrk.format("POST", "/ingest/race", { ["Content-Type"] = "application/json" }, body)
end
