// The tray icon as the desktop's status notifier host sees it over the session
// bus: the item's properties, its menu as a D-Bus menu (the same menu the old
// tray builds, from the same profile fixtures), clicks that run the old
// tray's handlers, and its registration with the watcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "agent/ProfileStore.h"
#include "ui/SessionBus.h"
#include "ui/StatusNotifierItem.h"
#include "ui/sorvane_agent_images.h"
#include "ui_support/DesktopPeers.h"
#include "ui_tray/TrayFixture.h"

namespace windows_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace profile_keys;

constexpr char kMenu[] = "com.canonical.dbusmenu";
constexpr char kItem[] = "org.kde.StatusNotifierItem";

// A dbusmenu layout (ia{sv}av) in the lines of describe(menu, true).
void describeLayout(GVariant* node, const std::string& indent, std::vector<std::string>& lines) {
    GVariant* children = g_variant_get_child_value(node, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(child, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const char* label = "";
        gboolean enabled = TRUE;
        const char* display = "";
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "enabled", "b", &enabled);
        g_variant_lookup(props, "children-display", "&s", &display);
        const bool submenu = std::string(display) == "submenu";
        lines.push_back(indent + describeItem(id, label, submenu, enabled));
        if (submenu) describeLayout(child, indent + "  ", lines);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
}

class StatusNotifier : public TrayMenu {
protected:
    void SetUp() override {
        TrayMenu::SetUp();
        std::string why;
        bus = session_bus::connection(&why);
        ASSERT_NE(bus, nullptr) << why;
        host = std::make_unique<BusPeer>();
    }
    void TearDown() override {
        item.reset();
        host.reset();
        TrayMenu::TearDown();
    }

    void putUpItem() {
        item = std::make_unique<StatusNotifierItem>(*tray, bus, SorvaneAgentTaskBarIcon::pictures());
    }
    std::string agentName() const { return g_dbus_connection_get_unique_name(bus); }

    BusReply callMenu(const std::string& method, GVariant* parameters) {
        return host->call(agentName(), StatusNotifierItem::kMenuPath, kMenu, method, parameters);
    }
    // What the host shows when the diver opens the menu: AboutToShow, then the layout.
    std::vector<std::string> hostMenu(bool* changed = nullptr) {
        BusReply shown = callMenu("AboutToShow", g_variant_new("(i)", 0));
        EXPECT_NE(shown.value, nullptr) << shown.error;
        if (changed && shown.value) {
            gboolean need = FALSE;
            g_variant_get(shown.value, "(b)", &need);
            *changed = need;
        }
        BusReply layout = callMenu("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        std::vector<std::string> lines;
        EXPECT_NE(layout.value, nullptr) << layout.error;
        if (!layout.value) return lines;
        GVariant* root = g_variant_get_child_value(layout.value, 1);
        describeLayout(root, "", lines);
        g_variant_unref(root);
        return lines;
    }
    void click(int id) {
        BusReply reply =
            callMenu("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        EXPECT_EQ(reply.error, "") << "item " << id;
        pumpFor(100ms);  // the handler runs after the answer
    }

    GDBusConnection* bus = nullptr;
    std::unique_ptr<BusPeer> host;
    std::unique_ptr<StatusNotifierItem> item;
};

// The host lists what the old tray's menu lists, profile by profile.
class BothTrays : public StatusNotifier, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(BothTrays, ListTheSameMenu) {
    for (const auto& [key, value] : GetParam().profile) ProfileStore::current().write(key, value);
    putUpItem();
    const std::vector<std::string> shown = hostMenu();
    EXPECT_EQ(shown, describe(openMenu(), true));
    EXPECT_THAT(shown, ::testing::Contains("10009 Exit"));
}

INSTANTIATE_TEST_SUITE_P(Profiles, BothTrays, ::testing::ValuesIn(kPendingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusNotifier, ListsTheSameMenuSignedInDuringAJobAndWithLastUploads) {
    for (long n = 0; n < 7; ++n) writeRecord(n, n % 2 == 0, "https://sorvane.test/u" + std::to_string(n));
    ProfileStore::current().write(kCheckPendingUpload, kYes);
    ProfileStore::current().write(kCheckLastUpload, kYes);
    signIn();
    isLoginEnable = false;
    putUpItem();
    const std::vector<std::string> shown = hostMenu();
    isLoginEnable = true;
    EXPECT_THAT(shown, ElementsAre("10002 Upload Dives", "10003 Pending uploads >", "  10 " + date(6),
                                   "  11 " + date(4), "  12 " + date(2), "  13 " + date(0), "10004 Last uploads >",
                                   "  1 " + date(5), "  2 " + date(3), "  3 " + date(1), "10005 Logout (disabled)",
                                   "10006 About", "10007 Send Log", "10008 Check for update", "10009 Exit"));
    isLoginEnable = false;
    EXPECT_EQ(shown, describe(openMenu(), true));
    isLoginEnable = true;
}

TEST_F(StatusNotifier, TheItemReadsRight) {
    putUpItem();
    const std::string name = agentName();
    const std::string path = StatusNotifierItem::kItemPath;
    const auto text = [&](const char* property) {
        GVariant* value = host->property(name, path, kItem, property);
        std::string result = value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                                 ? g_variant_get_string(value, nullptr)
                                 : "(not a string)";
        if (value) g_variant_unref(value);
        return result;
    };
    EXPECT_EQ(text("Id"), "sorvane-agent");
    EXPECT_EQ(text("Category"), "ApplicationStatus");
    EXPECT_EQ(text("Status"), "Active");
    EXPECT_EQ(text("Title"), "SorvaneAgent");

    GVariant* tip = host->property(name, path, kItem, "ToolTip");
    ASSERT_NE(tip, nullptr);
    const char* tipTitle = nullptr;
    g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &tipTitle, nullptr);
    EXPECT_STREQ(tipTitle, "SorvaneAgent");
    g_variant_unref(tip);

    GVariant* isMenu = host->property(name, path, kItem, "ItemIsMenu");
    ASSERT_NE(isMenu, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(isMenu));
    g_variant_unref(isMenu);
    GVariant* menu = host->property(name, path, kItem, "Menu");
    ASSERT_NE(menu, nullptr);
    EXPECT_STREQ(g_variant_get_string(menu, nullptr), "/MenuBar");
    g_variant_unref(menu);

    GVariant* pixmaps = host->property(name, path, kItem, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    std::vector<int> sizes;
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
        gint32 w = 0, h = 0;
        GVariant* data = nullptr;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &data);
        EXPECT_EQ(w, h);
        EXPECT_EQ(g_variant_n_children(data), static_cast<gsize>(w) * h * 4) << w;
        sizes.push_back(w);
        g_variant_unref(data);
    }
    g_variant_unref(pixmaps);
    EXPECT_THAT(sizes, ElementsAre(16, 22, 24, 32, 48, 64, 128));

    // A host asks for the properties of single items after a change.
    BusReply group = callMenu("GetGroupProperties",
                              g_variant_new("(@ai@as)",
                                            g_variant_new_fixed_array(G_VARIANT_TYPE_INT32,
                                                                      std::vector<gint32>{10002, 10009}.data(), 2,
                                                                      sizeof(gint32)),
                                            g_variant_new_strv(std::vector<const char*>{"label"}.data(), 1)));
    ASSERT_NE(group.value, nullptr) << group.error;
    std::vector<std::string> labels;
    GVariantIter* items = nullptr;
    g_variant_get(group.value, "(a(ia{sv}))", &items);
    gint32 itemId = 0;
    GVariant* props = nullptr;
    while (g_variant_iter_loop(items, "(i@a{sv})", &itemId, &props)) {
        const char* label = "";
        g_variant_lookup(props, "label", "&s", &label);
        labels.push_back(std::to_string(itemId) + " " + label + " " + std::to_string(g_variant_n_children(props)));
    }
    g_variant_iter_free(items);
    EXPECT_THAT(labels, ElementsAre("10002 Upload Dives 1", "10009 Exit 1"));

    GVariant* version = host->property(name, StatusNotifierItem::kMenuPath, kMenu, "Version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(g_variant_get_uint32(version), 3u);
    g_variant_unref(version);
}

// At a panel's size the icon is a clear shape drawn for that size: its pixels
// are the flag's two colours or nothing, with few in between, where a shrunk
// picture is mostly in-between shades.
TEST_F(StatusNotifier, TheIconIsDrawnForEachSizeAndReadsAtAPanelsSize) {
    putUpItem();
    GVariant* pixmaps = host->property(agentName(), StatusNotifierItem::kItemPath, kItem, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    const auto crispShare = [](const guchar* argb, int pixels, int* reds, int* whites) {
        int crisp = 0;
        for (int i = 0; i < pixels; ++i) {
            const guchar* p = argb + i * 4;
            const bool red = p[0] == 255 && p[1] > 200 && p[2] < 60 && p[3] < 60;
            const bool white = p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
            *reds += red;
            *whites += white;
            crisp += p[0] == 0 || red || white;
        }
        return static_cast<double>(crisp) / pixels;
    };
    std::vector<int> sizes;
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
        gint32 w = 0, h = 0;
        GVariant* data = nullptr;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &data);
        sizes.push_back(w);
        gsize n = 0;
        const auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(data, &n, 1));
        ASSERT_EQ(n, static_cast<gsize>(w) * h * 4);
        if (w <= 24) {
            int reds = 0, whites = 0;
            EXPECT_GE(crispShare(argb, w * h, &reds, &whites), 0.75) << w << " px";
            EXPECT_GE(reds, w * h / 4) << w << " px";
            EXPECT_GE(whites, w * h / 10) << w << " px";
        }
        g_variant_unref(data);
    }
    g_variant_unref(pixmaps);
    EXPECT_THAT(sizes, ElementsAre(16, 22, 24, 32, 48, 64, 128));

    // The application's picture, shrunk to 16 px, fails the same measure.
    wxMemoryInputStream stream(icon_bw_png, icon_bw_png_size);
    GVariant* shrunk =
        g_variant_ref_sink(StatusNotifierItem::iconPixmaps(wxImage(stream, wxBITMAP_TYPE_PNG)));
    GVariant* smallest = nullptr;
    g_variant_get_child(shrunk, 0, "(ii@ay)", nullptr, nullptr, &smallest);
    gsize n = 0;
    const auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(smallest, &n, 1));
    int reds = 0, whites = 0;
    EXPECT_LT(crispShare(argb, 16 * 16, &reds, &whites), 0.75);
    g_variant_unref(smallest);
    g_variant_unref(shrunk);
}

// A host finds the icon by name in the theme once it is installed; before
// (the agent run from its build folder) the name would show a broken icon,
// so only the pixmaps are offered.
TEST_F(StatusNotifier, OffersTheIconByNameOnceTheThemeHasIt) {
    const auto iconName = [&] {
        GVariant* value = host->property(agentName(), StatusNotifierItem::kItemPath, kItem, "IconName");
        std::string name = value ? g_variant_get_string(value, nullptr) : "(none)";
        if (value) g_variant_unref(value);
        return name;
    };
    putUpItem();
    EXPECT_EQ(iconName(), "");
    item.reset();

    const std::string folder = std::string(std::getenv("XDG_DATA_HOME")) + "/icons/hicolor/22x22/apps";
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/sorvane-agent-tray.png";
    job_harness::writeFile(
        file, std::string(reinterpret_cast<const char*>(tray_icon_pngs[1].png), tray_icon_pngs[1].pngSize));
    putUpItem();
    EXPECT_EQ(iconName(), "sorvane-agent-tray");
    std::filesystem::remove(file);
}

// ARGB32 in network byte order: alpha first, then red, green, blue.
TEST(StatusNotifierPixmaps, AreArgbInNetworkByteOrder) {
    wxImage picture(40, 40);
    picture.SetRGB(wxRect(0, 0, 40, 40), 200, 100, 50);
    picture.InitAlpha();
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) picture.SetAlpha(x, y, 128);
    GVariant* pixmaps = g_variant_ref_sink(StatusNotifierItem::iconPixmaps(picture));
    ASSERT_EQ(g_variant_n_children(pixmaps), 7u);
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
        gint32 w = 0, h = 0;
        GVariant* data = nullptr;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &data);
        gsize n = 0;
        const auto* bytes = static_cast<const guchar*>(g_variant_get_fixed_array(data, &n, 1));
        ASSERT_EQ(n, static_cast<gsize>(w) * h * 4);
        const std::size_t middle = (static_cast<std::size_t>(h / 2) * w + w / 2) * 4;
        // Scaling may round by one.
        const int expected[] = {128, 200, 100, 50};
        for (int b = 0; b < 4; ++b) EXPECT_NEAR(bytes[middle + b], expected[b], 1) << w << " byte " << b;
        g_variant_unref(data);
    }
    g_variant_unref(pixmaps);
}

// A click in the host's menu runs what the same click in the old tray runs.
TEST_F(StatusNotifier, ClicksRunTheOldTraysHandlers) {
    openWindows();
    auto about = std::make_unique<AboutDilog>();
    setDialogs(main.get(), progress.get(), about.get());
    setCurrentDialog(main.get(), false);
    putUpItem();
    hostMenu();

    click(kUploadDives);
    EXPECT_TRUE(cameOnScreen(main.get()));
    EXPECT_FALSE(about->IsShown());
    click(kAbout);
    EXPECT_TRUE(cameOnScreen(about.get()));

    // A left click on the icon brings the current dialog forward.
    main->Hide();
    BusReply activated =
        host->call(agentName(), StatusNotifierItem::kItemPath, kItem, "Activate", g_variant_new("(ii)", 0, 0));
    EXPECT_EQ(activated.error, "");
    EXPECT_TRUE(pumpUntil([&] { return main->IsShown(); }, 5s));

    EXPECT_EQ(tray->exits, 0);
    click(kExit);
    EXPECT_EQ(tray->exits, 1);
    // Titles, unknown items and an item that is off do nothing.
    click(kLastUploads);
    EXPECT_NE(callMenu("Event", g_variant_new("(isvu)", kPendingFirst + 3, "clicked", g_variant_new_int32(0), 0u))
                  .error,
              "");
    EXPECT_THAT(modals().records(), IsEmpty());
    setDialogs(nullptr, nullptr, nullptr);
}

TEST_F(StatusNotifier, APendingItemClickedSendsItsUpload) {
    signIn();
    const long number = keepOfflineUpload(2);
    const unsigned before = service().uploadCount();
    putUpItem();
    EXPECT_THAT(hostMenu(), ::testing::Contains("  10 " + UploadHistory::pendingRecords(1).at(0).dateTime));
    const unsigned revision = item->revision();
    click(kPendingFirst);
    ASSERT_TRUE(pumpUntil([&] { return !UploadHistory::isPending(number); }, 30s));
    EXPECT_EQ(service().uploadCount(), before + 1);
    EXPECT_EQ(divesOfTheNewestUpload(), 2);
    EXPECT_THAT(modals().records(), IsEmpty());
    // The next open shows it among the last uploads, and no pending menu.
    // A new revision, told when the profile changed or when the menu opens.
    const std::vector<std::string> next = hostMenu();
    EXPECT_GT(item->revision(), revision);
    EXPECT_THAT(next, ::testing::Not(::testing::Contains("10003 Pending uploads >")));
    EXPECT_THAT(next, ::testing::Contains("10004 Last uploads >"));
}

// The menu is read from the profile when the host is about to show it.
TEST_F(StatusNotifier, AboutToShowAfterAProfileChangeShowsTheNewRecords) {
    putUpItem();
    bool changed = true;
    EXPECT_THAT(hostMenu(&changed), ::testing::Contains("10004 Last uploads: none yet (disabled)"));
    EXPECT_FALSE(changed);

    struct Updates {
        int count = 0;
        guint32 revision = 0;
    } updates;
    const unsigned subscription = g_dbus_connection_signal_subscribe(
        host->connection(), agentName().c_str(), kMenu, "LayoutUpdated", StatusNotifierItem::kMenuPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer data) {
            auto* u = static_cast<Updates*>(data);
            ++u->count;
            g_variant_get(parameters, "(ui)", &u->revision, nullptr);
        },
        &updates, nullptr);
    // Another agent process (sorvane-cli) or the retry wrote new records meanwhile.
    writeRecord(0, false, "https://sorvane.test/u0");
    writeRecord(1, true);
    ProfileStore::current().write(kCheckLastUpload, kYes);
    ProfileStore::current().write(kCheckPendingUpload, kYes);
    // Read again when the host is about to show it, if the profile's watch
    // has not done so already: one new revision either way.
    const std::vector<std::string> shown = hostMenu();
    EXPECT_THAT(shown, ::testing::IsSupersetOf(std::vector<std::string>{
                                "10003 Pending uploads >", "  10 " + date(1), "10004 Last uploads >",
                                "  1 " + date(0)}));
    EXPECT_TRUE(pumpUntil([&] { return updates.count == 1; }, 5s));
    EXPECT_EQ(updates.revision, item->revision());
    hostMenu(&changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(updates.count, 1);
    g_dbus_connection_signal_unsubscribe(host->connection(), subscription);
}

// What the host holds without asking again: the layout at the last
// LayoutUpdated, fetched the moment the signal came.
struct HostCopy {
    int updates = 0;
    guint32 revision = 0;
};

// The menu changes while closed (another process wrote the profile, a job
// started): the host hears of it before the diver opens it, so that it opens
// at its new size, not clipped.
TEST_F(StatusNotifier, TellsTheHostOfEveryChangeBeforeTheMenuOpens) {
    signIn();
    const long number = keepOfflineUpload(1);
    putUpItem();
    HostCopy copy;
    const unsigned subscription = g_dbus_connection_signal_subscribe(
        host->connection(), agentName().c_str(), kMenu, "LayoutUpdated", StatusNotifierItem::kMenuPath,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
           gpointer data) {
            auto* c = static_cast<HostCopy*>(data);
            ++c->updates;
            g_variant_get(parameters, "(ui)", &c->revision, nullptr);
        },
        &copy, nullptr);
    // GetLayout alone, as a host that trusts LayoutUpdated does.
    const auto layout = [&](guint32* revision) {
        BusReply reply =
            callMenu("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        std::vector<std::string> lines;
        EXPECT_NE(reply.value, nullptr) << reply.error;
        if (!reply.value) return lines;
        GVariant* root = nullptr;
        g_variant_get(reply.value, "(u@(ia{sv}av))", revision, &root);
        describeLayout(root, "", lines);
        g_variant_unref(root);
        return lines;
    };
    guint32 revision = 0;
    std::vector<std::string> shown = layout(&revision);
    EXPECT_THAT(shown, ::testing::Contains("10003 Pending uploads >"));
    EXPECT_THAT(shown, ::testing::Contains("10005 Logout"));
    const guint32 first = revision;

    struct Change {
        const char* what;
        std::function<void()> make;
        std::string expected;  // a line the new layout holds
    };
    const Change changes[] = {
        {"sorvane-cli sends the pending upload",
         [&] {
             const auto sent = cli({"pending", "send", std::to_string(number)});
             EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
         },
         "10004 Last uploads >"},
        {"a job starts", [] { setIsLoginEnable(false); }, "10005 Logout (disabled)"},
        {"the job ends", [] { setIsLoginEnable(true); }, "10005 Logout"},
        {"sorvane-cli signs out",
         [&] {
             const auto out = cli({"logout"});
             EXPECT_EQ(out.status, 0) << out.out << out.err;
         },
         "10005 Login"},
    };
    int updates = 0;
    for (const Change& change : changes) {
        change.make();
        ++updates;
        ASSERT_TRUE(pumpUntil([&] { return copy.updates == updates; }, 10s)) << change.what;
        shown = layout(&revision);
        EXPECT_EQ(revision, copy.revision) << change.what;
        EXPECT_THAT(shown, ::testing::Contains(change.expected)) << change.what;
        EXPECT_EQ(shown, describe(openMenu(), true)) << change.what;
    }
    EXPECT_THAT(shown, ::testing::Not(::testing::Contains("10003 Pending uploads >")));
    EXPECT_GT(revision, first);
    // Opening it now finds nothing new: no second signal.
    bool changed = true;
    hostMenu(&changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(copy.updates, updates);
    g_dbus_connection_signal_unsubscribe(host->connection(), subscription);
}

TEST_F(StatusNotifier, RegistersWithTheWatcherAndAgainWhenItRestarts) {
    auto watcher = std::make_unique<TestWatcher>();
    putUpItem();
    ASSERT_TRUE(watcher->registered(1, 2s)) << "no registration within 2 s";
    EXPECT_EQ(watcher->registrations()[0].service, item->serviceName());
    EXPECT_EQ(watcher->registrations()[0].sender, agentName());
    EXPECT_TRUE(pumpUntil([&] { return item->registered(); }, 2s));

    // The desktop's watcher restarts: a new owner of its name.
    watcher.reset();
    EXPECT_TRUE(pumpUntil([&] { return !item->registered(); }, 5s));
    watcher = std::make_unique<TestWatcher>();
    ASSERT_TRUE(watcher->registered(1, 2s)) << "no registration with the new watcher within 2 s";
    EXPECT_EQ(watcher->registrations()[0].service, item->serviceName());
    // The item answers under the name it registered.
    GVariant* id = host->property(item->serviceName(), StatusNotifierItem::kItemPath, kItem, "Id");
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(g_variant_get_string(id, nullptr), "sorvane-agent");
    g_variant_unref(id);
}

}  // namespace
}  // namespace windows_test
