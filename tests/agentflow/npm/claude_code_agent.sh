#!/bin/sh
# Claude Code, the coding agent's own command line from the tests' npm
# packages (VORNSTEAD_NPM_DIR), run once on the task in VORNSTEAD_PROMPT.
# It reads ANTHROPIC_BASE_URL and ANTHROPIC_API_KEY as vornstead sets them,
# so its model calls reach the proxy as they are. Its one MCP server,
# `memory`, is vornstead's stand-in: the command line in
# VORNSTEAD_MCP_SERVER_MEMORY names the program in double quotes, so a
# shell splits it (Claude Code leaves `$NAME` without braces alone and
# hands its servers its whole environment). The Write and Bash tools and
# the memory server's tools run without asking; whatever else would ask is
# refused (a run as root cannot bypass the permission checks altogether).
set -eu
claude="$VORNSTEAD_NPM_DIR/node_modules/@anthropic-ai/claude-code-linux-x64/claude"
mcp='{"mcpServers":{"memory":{"command":"/bin/sh","args":["-c","eval exec \"$VORNSTEAD_MCP_SERVER_MEMORY\""]}}}'
exec "$claude" --print "$VORNSTEAD_PROMPT" --output-format json --permission-mode dontAsk \
  --allowedTools "Write Bash mcp__memory" --mcp-config "$mcp" --strict-mcp-config
