// Preloaded (`node --import`) into an MCP server that listens on a port of
// its own choosing on every interface: it listens on 127.0.0.1 instead and
// writes the port it got to the file named by LOOPBACK_PORT_FILE, so a test
// can start it with PORT=0 and reach it on loopback only.
import net from "node:net";
import { renameSync, writeFileSync } from "node:fs";

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (port, ...rest) {
  if (typeof port !== "number" && typeof port !== "string") return listen.call(this, port, ...rest);
  this.once("listening", () => {
    const file = process.env.LOOPBACK_PORT_FILE;
    writeFileSync(`${file}.tmp`, String(this.address().port));
    renameSync(`${file}.tmp`, file);
  });
  return listen.call(this, Number(port), "127.0.0.1", ...rest.filter((a) => typeof a === "function"));
};
