// The skill document `config skill` installs for coding agents.
#include "ops/config_cmd.h"

namespace vs::ops {

namespace {

// The raw string keeps quotes, backticks and ${...} as typed, and ends only at the closing
// parenthesis followed by SKILL and a quote, so that sequence must not occur in the text. The
// front matter has to start right after the opening parenthesis: a line break there would become
// the first byte and push "---" to the second line. The folded description needs its two-space
// indent, since a line at the left margin would end it. C++ comments placed inside would be
// installed as part of the document.
constexpr std::string_view kSkill = R"SKILL(---
name: vornstead-config
description: >
  Configure vornstead's SAP GUI, Fiori and AI authoring credentials by walking
  the user through `vornstead config sap`, `vornstead config fiori` and
  `vornstead config ai`. Use when the user wants to set up, change or check an
  SAP or Fiori login or the model authoring key, or when a flow run fails
  because SAP_USER, FIORI_PASSWORD, VORNSTEAD_AI_API_KEY, ANTHROPIC_API_KEY or
  OPENAI_API_KEY is not set.
---

# vornstead config

This skill fills vornstead's per-user configuration file so that `vornstead
record` and `vornstead run` can resolve the `${NAME}` references of flows,
for example `${SAP_USER}`, `${FIORI_PASSWORD}` and `${VORNSTEAD_AI_API_KEY}`,
without the user exporting variables before every run.

It assumes the `vornstead` command is installed. Check with
`vornstead --version`; if that fails, stop and ask the user to install it
before going on.

## 1. Work out which profile is needed

The file holds three independent profiles. They share nothing: a Fiori
identity is not the SAP GUI one.

- `sap`: SAP GUI through SAP GUI Scripting. Windows only.
- `fiori`: a Fiori launchpad in a browser, on any platform.
- `ai`: model-assisted authoring (`--author llm`, `author-from-doc` and
  assisted recording) with Anthropic or OpenAI.

References starting with `SAP_` (`${SAP_USER}`, `${SAP_PASSWORD}`,
`${SAP_CLIENT}`, ...) come from `sap`; references starting with `FIORI_`
come from `fiori`; `VORNSTEAD_AI_*`, `ANTHROPIC_API_KEY` and
`OPENAI_API_KEY` come from `ai`. When you cannot tell which profile the user
means, ask.

## 2. Gather the non-secret fields — never the password

Ask the user for the fields of the profile, and only these:

- `sap`: user, client, language, connection (the SAP Logon entry name).
- `fiori`: user, client, language, base_url (the launchpad address).
- `ai`: provider (`anthropic` or `openai`); the model only for advanced
  users who ask for a specific one.

Never ask for, and never accept, a password or an API key in the
conversation. If the user pastes one anyway, do not repeat it and do not
pass it to any command. A secret typed here would land in the transcript,
in shell history and, for a moment, in the process list of the machine.

## 3. Run the command — once, with everything gathered

Run one flag-mode command per profile with every non-secret field you
gathered:

```sh
vornstead config sap --user JDOE --client 100 --language EN --connection "QA1 Test System"
vornstead config fiori --user JDOE --client 100 --language EN --base-url https://launchpad.example.test/sap/bc/ui2/flp
vornstead config ai --provider anthropic
```

Any flag selects flag mode: only the fields named by flags change, nothing
is asked, and the other fields keep their stored values. A second call
therefore merges with the first on its own; there is no need to repeat
fields that are already stored.

Skip this step when the user only wants to set or change the secret.

## 4. Hand the secret step back to the user

Ask the user to run the bare command in their own terminal, for example
`vornstead config fiori` or `vornstead config ai`. Without flags it prompts
for each field; the password or key prompt is masked and never shows what
is typed or what is stored, and pressing Enter keeps the current value.

Wait until the user confirms that they have done it.

## 5. Verify — without ever touching the secret

Run `vornstead config show` and `vornstead config path`. `show` prints the
file with every password and key replaced by `********`. Report the path
and confirm the fields the user expected. Never print the raw file any
other way (no `cat`, no editor, no copy).

## 6. If a flow still fails on credentials afterward

The file only seeds variables that are not already set. A variable exported
in the shell, a CI secret, or a suite's `env:` or `env_from` wins over the
file, even when it is empty. Check for such a variable first (for example
whether it is set at all, with `env | cut -d= -f1`), and do not echo the
value of any password or key variable while you look.
)SKILL";

}  // namespace

// The view points at a literal with static storage, so it stays valid for the whole run and
// callers need neither copy nor free it. Its size counts UTF-8 bytes without the terminating zero;
// a dash such as the one in the section titles takes three bytes, so size() is larger than the
// number of characters. The text names flags and fields that SapArgs, FioriArgs and AiArgs hold,
// such as connection, base_url and provider, and describes flag mode, prompting and masking. A
// change to those handlers needs the matching change in the text, because nothing here ties the
// two together at build time.
std::string_view skill_document() { return kSkill; }

}  // namespace vs::ops
