// The Django admin of Debian's python3-django as the application under test,
// driven by the built `vornstead` in headless Chromium: a throwaway project
// (one model, sqlite in the test's folder) served by `runserver --noreload`
// on a free loopback port. A flow that logs in (a POST the server answers
// with a redirect after checking a password hash), adds an order through
// the admin form, finds it in the change list, changes a select and deletes
// it through the confirmation page is recorded by the step grammar and
// replayed on a second record without drift; then the form's "Save" button
// is renamed by a template override, and the replay must fail on it rather
// than press a neighbouring "Save and ..." button, name the new caption,
// and heal must propose it in a trace that replays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/loopback_server.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace vs::test {
namespace {

// Debian's interpreter, which has python3-django.
constexpr const char* kPython = "/usr/bin/python3";

// Parts of the environment that would change what a recording or a replay
// does.
const std::vector<std::string> kNotInherited = {"VORNSTEAD_AI_", "OPENAI_", "ANTHROPIC_", "VORNSTEAD_PROGRESS=",
                                                "VORNSTEAD_HEADED=", "VORNSTEAD_STEP_TIMEOUT_MS="};

constexpr const char* kPassword = "correct-horse-battery";

// The throwaway project: settings for sqlite in the project folder, the
// admin at /admin/, one model with a select, and the scripts the test runs.
const std::pair<const char*, const char*> kProject[] = {
    {"manage.py", R"(import os, sys
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "shopsite.settings")
from django.core.management import execute_from_command_line
execute_from_command_line(sys.argv)
)"},
    {"shopsite/__init__.py", ""},
    {"shopsite/settings.py", R"(from pathlib import Path
BASE_DIR = Path(__file__).resolve().parent.parent
SECRET_KEY = "throwaway-key-of-a-test-project"
# Serves the admin's style sheets and reads templates afresh on every request.
DEBUG = True
ALLOWED_HOSTS = ["127.0.0.1"]
INSTALLED_APPS = ["django.contrib.admin", "django.contrib.auth", "django.contrib.contenttypes",
                  "django.contrib.sessions", "django.contrib.messages", "django.contrib.staticfiles", "shop"]
MIDDLEWARE = ["django.contrib.sessions.middleware.SessionMiddleware", "django.middleware.common.CommonMiddleware",
              "django.middleware.csrf.CsrfViewMiddleware", "django.contrib.auth.middleware.AuthenticationMiddleware",
              "django.contrib.messages.middleware.MessageMiddleware",
              "django.middleware.clickjacking.XFrameOptionsMiddleware"]
ROOT_URLCONF = "shopsite.urls"
TEMPLATES = [{"BACKEND": "django.template.backends.django.DjangoTemplates", "DIRS": [BASE_DIR / "templates"],
              "APP_DIRS": True,
              "OPTIONS": {"context_processors": ["django.template.context_processors.debug",
                                                 "django.template.context_processors.request",
                                                 "django.contrib.auth.context_processors.auth",
                                                 "django.contrib.messages.context_processors.messages"]}}]
DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": BASE_DIR / "db.sqlite3"}}
STATIC_URL = "/static/"
USE_TZ = True
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"
# Passwords are still hashed and checked on every login, in one round
# rather than the default's hundreds of thousands, which only slow a
# throwaway project's logins down.
PASSWORD_HASHERS = ["django.contrib.auth.hashers.MD5PasswordHasher"]
)"},
    {"shopsite/urls.py", R"(from django.contrib import admin
from django.urls import path
urlpatterns = [path("admin/", admin.site.urls)]
)"},
    {"shop/__init__.py", ""},
    {"shop/models.py", R"(from django.db import models

class Order(models.Model):
    STATUSES = [("open", "Open"), ("shipped", "Shipped"), ("closed", "Closed")]
    customer = models.CharField(max_length=100)
    status = models.CharField(max_length=20, choices=STATUSES, default="open")

    def __str__(self):
        return self.customer
)"},
    {"shop/admin.py", R"(from django.contrib import admin
from .models import Order

@admin.register(Order)
class OrderAdmin(admin.ModelAdmin):
    list_display = ("customer", "status")
)"},
    // The tables (the app has no migrations) and the administrator.
    {"prepare.py", R"(import os, sys
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "shopsite.settings")
import django
django.setup()
from django.core.management import call_command
from django.contrib.auth.models import User
call_command("migrate", run_syncdb=True, verbosity=0)
User.objects.create_superuser("admin", "admin@example.com", sys.argv[1])
)"},
    // Renames the order form's "Save" button to "Store": Django's own
    // submit row, overridden for this model.
    {"rename_save.py", R"(import pathlib, django
original = pathlib.Path(django.__file__).parent / "contrib/admin/templates/admin/submit_line.html"
text = original.read_text()
button = "value=\"{% translate 'Save' %}\""
assert text.count(button) == 1, "Django's submit row has changed"
target = pathlib.Path("templates/admin/shop/order/submit_line.html")
target.parent.mkdir(parents=True, exist_ok=True)
target.write_text(text.replace(button, "value=\"Store\""))
)"},
};

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The project, prepared, and its development server on loopback; the
// server is stopped when the object goes (and with the test process if
// that is killed first).
class DjangoAdmin {
 public:
  DjangoAdmin() {
    for (const auto& [name, text] : kProject) {
      std::filesystem::create_directories(std::filesystem::path(dir_ / name).parent_path());
      write_file(dir_ / name, text);
    }
    Ran prepared = python({"prepare.py", kPassword});
    if (prepared.code != 0) throw std::runtime_error("preparing the Django project failed: " + prepared.err);
    port_ = free_loopback_port();
    server_ = start_loopback_server("the Django server", dir_.path(), port_, kPython,
                                    {"manage.py", "runserver", "--noreload", "127.0.0.1:" + std::to_string(port_)},
                                    Launch{.cwd = dir_.path(), .deadline = std::chrono::minutes(10)},
                                    std::chrono::seconds(60));
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_.path(); }

  Ran python(std::vector<std::string> args) const {
    return run_program(kPython, std::move(args), {.cwd = dir_.path(), .deadline = std::chrono::minutes(2)});
  }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Program> server_;
};

constexpr const char* kFlow = R"(name: orders
app: web
url: ${ADMIN_URL}/admin/shop/order/
steps:
  - Type admin into the "Username" field
  - Type ${ADMIN_PASSWORD} into the "Password" field
  - Click "Log in"
  - Click "Add order"
  - Type Ada Lovelace into the "Customer" field
  - Select Shipped from the "Status" dropdown
  - Click "Save"
  - assert: the page shows was added successfully
  - Click "Ada Lovelace" in the "id:result_list" containing "Shipped"
  - Select Closed from the "Status" dropdown
  - Click "Save and continue editing"
  - assert: the page shows was changed successfully
  - Click "Delete"
  - Click "Yes, I’m sure"
  - assert: the page shows was deleted successfully
)";

TEST(DjangoAdmin, AnOrderIsRecordedReplayedOnASecondRecordAndARenamedButtonFailsAndHeals) {
  DjangoAdmin app;
  TempDir flows;
  write_file(flows / "orders.flow.yaml", kFlow);
  const std::vector<std::string> env = {"ADMIN_URL=" + app.url(), std::string("ADMIN_PASSWORD=") + kPassword};
  const auto vornstead = [&](std::vector<std::string> args) {
    return run_program(VORNSTEAD_EXE, std::move(args),
                       {.cwd = flows.path(), .env = env, .drop = kNotInherited, .deadline = std::chrono::minutes(3)});
  };

  // The recording logs in, adds the first order and deletes it.
  Ran rec = vornstead({"record", "orders.flow.yaml", "--author", "rules", "--headless", "--recording-detail", "off"});
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
  const std::string trace = slurp(flows / "orders.trace.jsonl");
  EXPECT_EQ(trace.find(kPassword), std::string::npos) << trace;
  EXPECT_EQ(trace.find(app.url()), std::string::npos) << trace;

  // The replay adds and deletes a second order, every step as recorded.
  Ran again = vornstead({"run", "orders.flow.yaml", "--recording-detail", "off"});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("PASS: orders"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("DEGRADED"), std::string::npos) << again.out;

  // "Save" becomes "Store": the replay fails at that step, loudly.
  Ran renamed = app.python({"rename_save.py"});
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  Ran broken = vornstead({"run", "orders.flow.yaml", "--recording-detail", "off"});
  EXPECT_EQ(broken.code, 1) << broken.out << broken.err;
  EXPECT_NE(broken.out.find("FAIL: orders"), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("  [FAIL] s0007 Click \"Save\""), std::string::npos) << broken.out;
  // The failure names the control's new caption.
  EXPECT_NE(broken.out.find("did you mean 'Store'?"), std::string::npos) << broken.out;

  // Heal re-authors the flow against the renamed form, holding "Save" to
  // the exact caption it was recorded by (so not "Save and add another"),
  // and proposes the new caption for review, leaving the trace as it was.
  Ran heal = vornstead({"heal", "orders.flow.yaml", "--author", "rules", "--headless"});
  ASSERT_EQ(heal.code, 1) << heal.out << heal.err;
  EXPECT_NE(heal.out.find("  [CHANGED] s0007 Click \"Save\" (selectors)"), std::string::npos) << heal.out;
  EXPECT_NE(heal.err.find("WARNING: step 7: \"Save\" is no longer on the page"), std::string::npos) << heal.err;
  const std::string proposal = slurp(flows / "orders.proposed.jsonl");
  EXPECT_NE(proposal.find(R"({"match":"exact","text":"Store"})"), std::string::npos) << proposal;
  EXPECT_EQ(slurp(flows / "orders.trace.jsonl"), trace);

  // The proposal, once applied, replays the whole flow on the renamed form.
  Ran applied = vornstead({"heal", "orders.flow.yaml", "--apply-proposal"});
  ASSERT_EQ(applied.code, 0) << applied.out << applied.err;
  Ran healed = vornstead({"run", "orders.flow.yaml", "--recording-detail", "off"});
  EXPECT_EQ(healed.code, 0) << healed.out << healed.err;
  EXPECT_EQ(healed.out.find("DEGRADED"), std::string::npos) << healed.out;
}

}  // namespace
}  // namespace vs::test
