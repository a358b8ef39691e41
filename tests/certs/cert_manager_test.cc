// The certificate manager's folder and records: start-up, deletes, races,
// the metadata file and certificate names.
#include "certs/cert_manager.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "certs/cert_manager_access.h"
#include "core/json.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "test_util.h"
#include "testing/temp_dir.h"

namespace quenzo::certs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::TempDir;
using test::Slurp;
using test::Spit;
using test::ModeOf;
using test::CertsOf;
using test::KeyOf;
using test::LogHas;
using test::CertStoreTest;

TEST(NewCertManagerTest, CreatesTheFolderWithItsMode) {
  TempDir tmp;
  // None of the parent folders exists yet, so the manager has to create the whole path and not
  // just its last part.
  fs::path dir = tmp.path() / "etc" / "norvane-router" / "certs";
  ::umask(022);
  auto s = NewCertManager(dir);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // Under umask 022 a folder made with mode 0777 would end up as 0755. Finding 0700 shows that the
  // mode is set deliberately, which matters because private keys are stored here.
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_TRUE((*s)->ListCertificates().empty());
  EXPECT_FALSE(fs::exists(dir / "certs.json"));  // nothing is written until something changes

  // An existing folder is kept as it is.
  fs::path other = tmp.path() / "other";
  fs::create_directory(other);
  // 0750 differs from the 0700 of a new folder, so a manager that reset the mode at each start
  // would be caught below.
  fs::permissions(other, fs::perms(0750));
  ASSERT_TRUE(NewCertManager(other).has_value());
  EXPECT_EQ(ModeOf(other), 0750u);
}

// A plain file blocks the path in two ways: first it stands where the folder itself should be,
// then it is the parent of the wanted folder. Both must come back as an error value that begins
// with the same words; the first check also wants the path in it.
TEST(NewCertManagerTest, FailsWhenTheFolderCannotBeMade) {
  TempDir tmp;
  Spit(tmp.path() / "file", "x");
  auto s = NewCertManager(tmp.path() / "file");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(),
              HasSubstr("failed to create certs directory " + (tmp.path() / "file").native() + ": "));
  auto nested = NewCertManager(tmp.path() / "file" / "certs");
  ASSERT_FALSE(nested.has_value());
  EXPECT_THAT(nested.error().Message(), HasSubstr("failed to create certs directory"));
}

TEST(NewCertManagerTest, DamagedMetadataStartsEmptyAndIsKeptAside) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "certs");
  // The array and its object are never closed, so the text cannot be parsed as JSON.
  Spit(tmp.path() / "certs" / "certs.json", "[{\"name\": \"broken\"");
  auto s = NewCertManager(tmp.path() / "certs");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->ListCertificates().empty());
  bool warned = false;
  // The logger is reached through a free function and not through the manager, so it may hold
  // entries of other cases. Matching the temporary path ties the warning to this folder.
  for (const auto& e : logging::GetLogger().List(0, "Warning loading cert metadata")) {
    warned = warned || (e.topics == "certs,warning" && e.message.find(tmp.path().native()) != std::string::npos);
  }
  EXPECT_TRUE(warned);

  // The first change writes a new certs.json. This is the moment at which the damaged text would
  // be lost if it had not been put aside.
  ASSERT_TRUE((*s)->CreateCA(CreateCARequest{.name = "ca", .key_type = "ECDSA-P256"}).has_value());
  bool kept = false;
  for (const auto& e : fs::directory_iterator(tmp.path() / "certs")) {
    // The rest of the name varies, so the copy is found by its prefix and recognised by its
    // unchanged content.
    if (e.path().filename().native().starts_with("certs.json.bad-")) {
      kept = Slurp(e.path()) == "[{\"name\": \"broken\"";
    }
  }
  EXPECT_TRUE(kept) << "the unreadable metadata must be kept aside";
}

TEST_F(CertStoreTest, ConcurrentCreatesOfOneName) {
  // Keys are made outside the lock; the name is checked again on commit, so
  // exactly one request wins and its files are the ones on disk.
  std::vector<std::thread> threads;
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::string> fingerprints(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Odd threads ask for "Same" and even ones for "same", so the race also covers two spellings
      // that count as one name.
      auto r = store_->CreateCertificate(CreateCertRequest{
          .name = i % 2 ? "Same" : "same", .common_name = "s.example", .key_type = "ECDSA-P256", .is_server = true});
      if (r) {
        ++won;
        fingerprints[i] = r->fingerprint;
      } else if (r.error().Message().find("already exists") != std::string::npos) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(won.load(), 1);
  // One winner and seven refusals account for all eight threads. A request that failed for another
  // reason would be in neither counter and break the sum.
  EXPECT_EQ(refused.load(), 7);
  auto list = store_->ListCertificates();
  ASSERT_EQ(list.size(), 1u);
  // Either spelling may have won, so the file name is taken from the listed record.
  auto certs = CertsOf(Slurp(Dir() / (list[0].name + ".crt")));
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(Fingerprint(certs[0].get()), list[0].fingerprint);
  PKeyPtr key = KeyOf(Slurp(Dir() / (list[0].name + ".key")));
  // OpenSSL returns 1 when the key belongs to the certificate. A .crt from one request next to a
  // .key from another would fail here.
  EXPECT_EQ(X509_check_private_key(certs[0].get(), key.get()), 1);
}

TEST_F(CertStoreTest, DeleteRacingCreateOfTheSameName) {
  // A deletion removes its files outside the lock; a creation of the same
  // name meanwhile must neither lose its files to it nor overwrite files of
  // a record that exists. Afterwards a record exists exactly when its files
  // do, and they are its own.
  std::atomic<bool> stop{false};
  // Deletes without a pause until told to stop. Many calls find no record, which is expected, so
  // the results are dropped.
  std::thread deleter([&] {
    while (!stop.load()) {
      (void)store_->DeleteCertificate("race");
    }
  });
  // Even rounds create "RACE" and odd ones "race". The two are one record name but different file
  // names on a file system that tells case apart.
  for (int i = 0; i < 60; ++i) {
    (void)store_->CreateCertificate(CreateCertRequest{
        .name = i % 2 ? "race" : "RACE", .common_name = "r.example", .key_type = "ECDSA-P256", .is_server = true});
  }
  stop = true;
  // The deleter must have ended before the checks, or it could remove files between the lookup of
  // the record and the reading of its certificate.
  deleter.join();
  // The first round judges whatever the race left behind. The second follows an undisturbed
  // creation, so leftovers of the race that spoil a later certificate show up as well.
  for (int round = 0; round < 2; ++round) {
    auto rec = store_->GetCertificate("race");
    fs::path crt = rec ? Dir() / (rec->name + ".crt") : Dir() / "race.crt";
    if (rec) {
      auto certs = CertsOf(Slurp(crt));
      ASSERT_EQ(certs.size(), 1u);
      EXPECT_EQ(Fingerprint(certs[0].get()), rec->fingerprint);
      EXPECT_TRUE(store_->GetTLSCertificate("race").has_value());
    } else {
      // Without a record neither spelling may have left a file, since both were used as file names
      // during the race.
      EXPECT_FALSE(fs::exists(Dir() / "race.crt"));
      EXPECT_FALSE(fs::exists(Dir() / "RACE.crt"));
      EXPECT_FALSE(fs::exists(Dir() / "race.key"));
      EXPECT_FALSE(fs::exists(Dir() / "RACE.key"));
    }
    // Once more after a creation that must now succeed or find the name taken.
    (void)store_->CreateCertificate(
        CreateCertRequest{.name = "race", .common_name = "r.example", .key_type = "ECDSA-P256", .is_server = true});
  }
}

TEST_F(CertStoreTest, NamesIgnoreCase) {
  ASSERT_TRUE(store_
                  ->CreateCertificate(CreateCertRequest{
                      .name = "Router", .common_name = "r.example", .key_type = "ECDSA-P256", .is_server = true})
                  .has_value());
  // The lookup ignores case, but the record and its files keep the spelling given at creation.
  auto got = store_->GetCertificate("ROUTER");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "Router");
  EXPECT_TRUE(fs::exists(Dir() / "Router.crt"));
  EXPECT_TRUE(fs::exists(Dir() / "Router.key"));
  EXPECT_TRUE(store_->GetTLSCertificate("router").has_value());
  EXPECT_TRUE(store_->ExportPEM("rOuTeR").has_value());
  auto missing = store_->GetCertificate("other");
  ASSERT_FALSE(missing.has_value());
  // The message quotes the name as the caller wrote it, and the error kind lets callers recognise
  // the case without reading the text.
  EXPECT_EQ(missing.error().Message(), "certificate \"other\" not found");
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotFound));
}

TEST_F(CertStoreTest, DeleteRemovesFilesAndRecord) {
  CertificateInfo ca = MakeCA("Root");
  auto leaf = store_->CreateCertificate(CreateCertRequest{
      .name = "leaf", .common_name = "l.example", .ca_name = "Root", .key_type = "ECDSA-P256", .is_server = true});
  ASSERT_TRUE(leaf.has_value());

  // The spelling differs from the stored one. The files to remove are Root.crt and Root.key, so
  // their names must come from the record and not from the request.
  ASSERT_TRUE(store_->DeleteCertificate("ROOT").has_value());
  EXPECT_FALSE(fs::exists(ca.cert_path));
  EXPECT_FALSE(fs::exists(ca.key_path));
  EXPECT_FALSE(store_->GetCertificate("Root").has_value());
  // The log entry, unlike the files, uses the spelling of the request.
  EXPECT_TRUE(LogHas("certs,info", "Certificate ROOT deleted"));
  // What the CA signed stays usable.
  EXPECT_TRUE(store_->GetTLSCertificate("leaf").has_value());
  // The name is free again.
  EXPECT_TRUE(store_->CreateCA(CreateCARequest{.name = "root", .key_type = "ECDSA-P256"}).has_value());

  auto again = store_->DeleteCertificate("nothing");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "certificate \"nothing\" not found");

  // Files already gone do not stop a deletion.
  fs::remove(leaf->cert_path);
  // Only the .crt was removed by hand. The deletion must still succeed, or a record with a missing
  // file could never be got rid of.
  EXPECT_TRUE(store_->DeleteCertificate("leaf").has_value());
  auto reopened = Reopen();
  ASSERT_TRUE(reopened);
  // Root and leaf were deleted and root was created anew, so one record remains. Reading it
  // through a new manager shows that the deletions reached certs.json.
  auto list = reopened->ListCertificates();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "root");
}

// A crash between saving a deletion and removing the files leaves files
// without a record, never a listed certificate without files; the next start
// removes those files and nothing else.
TEST_F(CertStoreTest, DeleteInterruptedAfterTheSaveLeavesNoGhost) {
  MakeCA("Root");
  MakeCA("Other");
  // Each name only resembles a file of the store. Some have another ending, Other.crt.orig goes on
  // after .crt, and ".hidden" and "two words" are not valid certificate names.
  const std::vector<std::string> others = {"notes.txt",   "bundle.pem",    "certs.json.bad-20250101T000000",
                                           ".hidden.crt", "two words.key", "Other.crt.orig"};
  for (const std::string& name : others) {
    Spit(Dir() / name, "keep");
  }
  // Here the ending and the stem would both fit, so only its being a directory keeps it from
  // counting as a stray certificate.
  fs::create_directory(Dir() / "folder.crt");
  std::vector<std::string> steps;
  // The hook notes each step and returns false at "delete: saved", which ends the deletion after
  // the record is gone from certs.json and before a file is touched. It holds a reference to
  // steps, which is declared first and outlives the store's use of it.
  CertManagerTestAccess::SetFaultHook(*store_, [&](std::string_view step) {
    steps.emplace_back(step);
    return step != "delete: saved";
  });
  auto d = store_->DeleteCertificate("Root");
  ASSERT_FALSE(d.has_value());
  // A single entry proves that the deletion went no further than the save.
  EXPECT_EQ(steps, std::vector<std::string>{"delete: saved"});
  ASSERT_TRUE(fs::exists(Dir() / "Root.crt"));
  ASSERT_TRUE(fs::exists(Dir() / "Root.key"));

  // Dropping the manager before opening the next one means that the restart can rely on nothing
  // but the folder.
  store_.reset();  // the crash
  auto restarted = Reopen();
  ASSERT_TRUE(restarted);
  auto list = restarted->ListCertificates();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Other");
  for (const CertificateInfo& c : list) {
    EXPECT_TRUE(restarted->ExportPEM(c.name).has_value()) << c.name << " is listed without its files";
  }
  EXPECT_FALSE(fs::exists(Dir() / "Root.crt"));
  EXPECT_FALSE(fs::exists(Dir() / "Root.key"));
  // Each removed file is logged with its full path, so that an administrator can tell why it
  // vanished.
  EXPECT_TRUE(LogHas("certs,warning", "Removed " + (Dir() / "Root.crt").native() + ": no certificate record names it"));
  EXPECT_TRUE(LogHas("certs,warning", "Removed " + (Dir() / "Root.key").native() + ": no certificate record names it"));
  for (const std::string& name : others) {
    EXPECT_EQ(Slurp(Dir() / name), "keep") << name;
  }
  EXPECT_TRUE(fs::is_directory(Dir() / "folder.crt"));
  // Other has a record, so its certificate and key must survive the cleanup and still load as a
  // pair.
  EXPECT_TRUE(restarted->GetTLSCertificate("Other").has_value());
}

// Without records that were read (no certs.json, or a damaged one) no file
// counts as stray.
TEST(NewCertManagerTest, NoRecordsReadNoFilesRemoved) {
  for (const char* metadata : {"", "[{\"name\": \"broken\""}) {
    SCOPED_TRACE(metadata);
    // A new folder for each pass keeps the outcome of one start from reaching the next.
    TempDir tmp;
    const fs::path dir = tmp.path() / "certs";
    fs::create_directory(dir);
    Spit(dir / "kept.crt", "cert");
    Spit(dir / "kept.key", "key");
    // An entry without text means that no certs.json is written at all, which is a different start
    // from finding one that cannot be read.
    if (*metadata != '\0') {
      Spit(dir / "certs.json", metadata);
    }
    ASSERT_TRUE(NewCertManager(dir).has_value());
    // Comparing the content also catches a file that was emptied or replaced, not just one that
    // was removed.
    EXPECT_EQ(Slurp(dir / "kept.crt"), "cert");
    EXPECT_EQ(Slurp(dir / "kept.key"), "key");
  }
}

TEST_F(CertStoreTest, HandEditedRecordsNeverReachOutsideTheFolder) {
  // A record whose name would leave the folder (only a hand-edited file can
  // hold one) is listed, but no operation touches a file for it.
  Spit(dir_.path() / "victim.crt", "keep me");
  Spit(dir_.path() / "victim.key", "keep me");
  CertificateInfo evil;
  evil.id = "cert-1";
  evil.name = "../victim";
  // Both ways to the files lead outside: the name through "..", and the stored paths directly.
  // Refusing only one of them would not be enough.
  evil.cert_path = (dir_.path() / "victim.crt").native();
  evil.key_path = (dir_.path() / "victim.key").native();
  evil.type = "ca";
  evil.is_ca = true;
  CertificateInfo nameless;
  nameless.id = "cert-2";
  // Written past the manager, because creating a certificate of this name through it would not
  // give the record this case needs.
  ASSERT_TRUE(host::WriteFileAtomic(Dir() / "certs.json",
                                    core::json::EncodeSettings(std::vector<CertificateInfo>{evil, nameless}), 0600));
  auto store = Reopen();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->ListCertificates().size(), 1u);  // the nameless record is skipped
  EXPECT_FALSE(store->ExportPEM("../victim").has_value());
  EXPECT_FALSE(store->GetTLSCertificate("../victim").has_value());
  // Signing with this record would mean reading the key outside the folder, so its use as a CA has
  // to fail too.
  EXPECT_FALSE(store
                   ->CreateCertificate(CreateCertRequest{
                       .name = "l", .common_name = "x", .ca_name = "../victim", .key_type = "ECDSA-P256"})
                   .has_value());
  // The deletion succeeds by dropping the record alone, which leaves a way to clear such an entry
  // from the list. The changed case shows that the usual lookup still applies.
  ASSERT_TRUE(store->DeleteCertificate("../VICTIM").has_value());
  EXPECT_EQ(Slurp(dir_.path() / "victim.crt"), "keep me");
  EXPECT_EQ(Slurp(dir_.path() / "victim.key"), "keep me");
  EXPECT_TRUE(store->ListCertificates().empty());
}

TEST_F(CertStoreTest, MetadataFileRoundTrip) {
  CertificateInfo ca = MakeCA("ca");
  auto leaf = store_->CreateCertificate(CreateCertRequest{.name = "Leaf",
                                                          .common_name = "l.example",
                                                          .ca_name = "ca",
                                                          .key_type = "ECDSA-P256",
                                                          .is_server = true,
                                                          .comment = "a <b> & c"});
  ASSERT_TRUE(leaf.has_value());

  std::string text = Slurp(Dir() / "certs.json");
  // The layout is compared as text, because parsing would hide changes of indentation or a newline
  // at the end.
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"cert-")) << text.substr(0, 40);
  EXPECT_FALSE(text.ends_with("\n"));
  // A missing list of names is written as null, whereas an empty comment is left out altogether.
  EXPECT_THAT(text, HasSubstr("\"sans\": null"));
  EXPECT_THAT(text, HasSubstr("\"comment\": \"a \\u003cb\\u003e \\u0026 c\""));
  auto parsed = core::json::Parse(text);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->is_array());
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*parsed)[0].items()) {
    keys.push_back(k);
  }
  // The CA has no comment, so the key is left out.
  const auto& first = (*parsed)[0]["name"] == "ca" ? (*parsed)[0] : (*parsed)[1];
  keys.clear();
  for (const auto& [k, v] : first.items()) {
    keys.push_back(k);
  }
  // ElementsAre checks the order as well as the names, so renaming or moving a member of the
  // record breaks this case.
  EXPECT_THAT(keys, ElementsAre("id", "name", "common_name", "sans", "is_ca", "issuer", "key_type", "valid_from",
                                "valid_to", "fingerprint", "cert_path", "key_path", "type"));

  auto reopened = Reopen();
  ASSERT_TRUE(reopened);
  auto got = reopened->GetCertificate("leaf");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, leaf->id);
  EXPECT_EQ(got->valid_from, leaf->valid_from);
  // The part below one second is compared on its own, so that a time format that cut it off is
  // reported plainly.
  EXPECT_EQ(got->valid_from.Nanosecond(), leaf->valid_from.Nanosecond());
  EXPECT_EQ(got->sans, leaf->sans);
  EXPECT_EQ(got->comment, "a <b> & c");
  EXPECT_EQ(got->fingerprint, leaf->fingerprint);
  // The null has to be read back as no value and not as an empty list, or the next save would
  // write something else.
  EXPECT_FALSE(reopened->GetCertificate("ca")->sans.has_value());
  EXPECT_TRUE(reopened->GetTLSCertificate("Leaf").has_value());
}

TEST_F(CertStoreTest, LaterRecordOfOneNameWins) {
  CertificateInfo one;
  one.id = "cert-1";
  one.name = "Web";
  one.comment = "first";
  // The copy differs in id, spelling and comment only. The comment tells below which of the two
  // was kept.
  CertificateInfo two = one;
  two.id = "cert-2";
  two.name = "WEB";
  two.comment = "second";
  // The manager refuses a second certificate of one name, so the file that holds both is written
  // directly.
  ASSERT_TRUE(host::WriteFileAtomic(Dir() / "certs.json",
                                    core::json::EncodeSettings(std::vector<CertificateInfo>{one, two}), 0600));
  auto store = Reopen();
  auto list = store->ListCertificates();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].comment, "second");
}

TEST_F(CertStoreTest, AFailedSaveChangesNothing) {
  // certs.json replaced by a folder: every save fails. A creation then
  // leaves neither files nor a record, and a deletion keeps both.
  MakeCA("kept");
  const std::string stored = Slurp(Dir() / "certs.json");
  // The good file is moved out of the store's folder, so it can be put back unchanged later.
  fs::rename(Dir() / "certs.json", dir_.path() / "certs.json.saved");
  fs::create_directory(Dir() / "certs.json");
  // An empty folder could be removed like a file. With something in it, certs.json cannot be
  // cleared away by a plain remove.
  Spit(Dir() / "certs.json" / "x", "x");

  auto r = store_->CreateCA(CreateCARequest{.name = "ca", .key_type = "ECDSA-P256"});
  ASSERT_FALSE(r.has_value());
  // The error has to name the file that could not be written.
  EXPECT_THAT(r.error().Message(), HasSubstr((Dir() / "certs.json").native()));
  EXPECT_FALSE(fs::exists(Dir() / "ca.crt"));
  EXPECT_FALSE(fs::exists(Dir() / "ca.key"));
  EXPECT_FALSE(store_->GetCertificate("ca").has_value());

  auto d = store_->DeleteCertificate("kept");
  ASSERT_FALSE(d.has_value());
  // Memory must not run ahead of the disk: the record stays listed because certs.json still holds
  // it.
  EXPECT_TRUE(store_->GetCertificate("kept").has_value());
  EXPECT_TRUE(store_->GetTLSCertificate("kept").has_value()) << "the files stay with the record";

  // What the next start finds is what the store still reports.
  fs::remove_all(Dir() / "certs.json");
  // The folder had to go first, as a rename cannot put a file over a directory.
  fs::rename(dir_.path() / "certs.json.saved", Dir() / "certs.json");
  EXPECT_EQ(Slurp(Dir() / "certs.json"), stored);
  auto reopened = Reopen();
  ASSERT_EQ(reopened->ListCertificates().size(), 1u);
  EXPECT_EQ(reopened->ListCertificates()[0].name, "kept");
  // The name of the failed creation is free again.
  EXPECT_TRUE(store_->CreateCA(CreateCARequest{.name = "ca", .key_type = "ECDSA-P256"}).has_value());
}

TEST_F(CertStoreTest, KeyWriteFailureRemovesTheCertificateFile) {
  // A folder where the key file should go makes the key write fail.
  fs::create_directory(Dir() / "k.key");
  // The file inside keeps the folder from being removed or replaced as an empty one could be.
  Spit(Dir() / "k.key" / "x", "x");
  auto r = store_->CreateCA(CreateCARequest{.name = "k", .key_type = "ECDSA-P256"});
  ASSERT_FALSE(r.has_value());
  // A lone k.crt would be a certificate that cannot be used, so the failed creation has to take it
  // back and add no record.
  EXPECT_FALSE(fs::exists(Dir() / "k.crt"));
  EXPECT_FALSE(store_->GetCertificate("k").has_value());
}

// The table maps a token to the text served for it. Registering a token again replaces its text,
// and removing one token leaves the others alone.
TEST(ChallengeTableTest, RegisterReplaceUnregister) {
  TempDir tmp;
  auto store = NewCertManager(tmp.path());
  ASSERT_TRUE(store.has_value());
  CertManager& s = **store;
  EXPECT_FALSE(s.GetHTTP01Challenge("tok").has_value());
  s.RegisterHTTP01Challenge("tok", "tok.auth1");
  s.RegisterHTTP01Challenge("other", "other.auth");
  EXPECT_EQ(s.GetHTTP01Challenge("tok"), "tok.auth1");
  s.RegisterHTTP01Challenge("tok", "tok.auth2");
  EXPECT_EQ(s.GetHTTP01Challenge("tok"), "tok.auth2");
  s.UnregisterHTTP01Challenge("tok");
  EXPECT_FALSE(s.GetHTTP01Challenge("tok").has_value());
  EXPECT_EQ(s.GetHTTP01Challenge("other"), "other.auth");
  s.UnregisterHTTP01Challenge("never");                 // harmless
  EXPECT_FALSE(fs::exists(tmp.path() / "certs.json"));  // never written to a file
}

TEST(CertificateNameTest, Rules) {
  struct Case {
    // A std::string carries its length, so the case with a zero byte keeps all three characters.
    // As a C string it would end after "a", which is a valid name.
    std::string name;
    bool ok;
  };
  // The name becomes a file name, so separators, a leading dot, spaces, control characters and
  // bytes outside ASCII are refused. The limit is tested from both sides: 64 characters pass and
  // 65 do not.
  const std::vector<Case> cases = {
      {"router", true},
      {"Router-2025_v1.0", true},
      {"-dash-first", true},
      {std::string(64, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {std::string(65, 'a'), false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
      {"a\nb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCertificateName(c.name), c.ok) << core::Quote(c.name);
  }
}

}  // namespace
}  // namespace quenzo::certs
