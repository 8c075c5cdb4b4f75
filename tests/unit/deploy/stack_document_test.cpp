/*
 * Turns one resolved compose document into a swarm stack with MakeStackDocument and reads the
 * resulting YAML back to check it. Placement is checked from two sides, in the YAML itself and in
 * the Placements list that gives the reason for each service. The other checks follow what has to
 * be reworded for a swarm, such as ports, restart conditions, shared memory and replica names, and
 * what is reported in LeftOut. Documents of the wrong shape must give an error.
 */
#include "vek/deploy/stack_document.hpp"

#include <gtest/gtest.h>

#include "vek/deploy/values.hpp"

namespace vek::deploy {
namespace {

// What `docker compose config` makes of a small bundle: values filled in, long forms.
constexpr const char* kResolved = R"(name: vek
services:
  redis:
    container_name: vek-redis
    restart: always
    image: registry.example/redis:7
    ports:
      - mode: ingress
        host_ip: 127.0.0.1
        target: 6379
        published: "6379"
        protocol: tcp
    volumes:
      - type: volume
        source: redis_cache
        target: /data
        volume: {}
    deploy:
      replicas: 1
      restart_policy:
        condition: always
        delay: 0s
  nginx:
    image: registry.example/nginx:1
    ports:
      - mode: ingress
        target: 443
        published: "443"
        protocol: tcp
  fpm:
    image: registry.example/fpm:2
    profiles: [vave]
    depends_on:
      redis:
        condition: service_started
        required: true
    shm_size: "3221225472"
    init: true
    volumes:
      - type: bind
        source: /var/lib/vek/assets
        target: /var/lib/vek/assets
        bind:
          propagation: rshared
    environment:
      VEK_DEBUG: "no"
      VEK_WORKERS: "4"
      VEK_SELF_HOST: vek-fpm-1
      VEK_OTHER_HOST: vek-redis-1
    deploy:
      replicas: 3
  seleniumProxy:
    image: registry.example/sp:1
    volumes:
      - type: bind
        source: /var/run/docker.sock
        target: /var/run/docker.sock
        read_only: true
networks:
  vek-checkpoint:
    name: vek-checkpoint
    external: true
x-common-labels:
  example.vek-monitoring/part-of: vek-checkpoint
)";

TEST(StackDocument, PlacesEveryServiceAndSaysThingsTheSwarmWay) {
  // The node's name turns up in the constraint of the kept services. The folder is one whose bind
  // does not tie a service to that node: fpm binds it and is spread, while seleniumProxy binds
  // another path and is kept.
  auto made = MakeStackDocument(kResolved, {"node-1", "/var/lib/vek/assets"});
  ASSERT_TRUE(made) << made.error().Text();
  // The checks work on the parsed tree, so key order and layout of the written YAML do not matter.
  auto stack = ParseYAML(made->YAML);
  ASSERT_TRUE(stack) << made->YAML;
  // The version has to be written in quotes, since a bare 3.8 would read back as a number and not
  // equal this text.
  EXPECT_EQ((*stack)["version"], "3.8");
  EXPECT_FALSE(stack->contains("name"));
  EXPECT_FALSE(stack->contains("x-common-labels"));
  EXPECT_EQ((*stack)["networks"]["vek-checkpoint"]["external"], true);

  const Values& services = (*stack)["services"];
  // The whole placement is compared with one of these two, so a kept service may carry no spread
  // preference and a spread one no constraint.
  const Values kept = {{"constraints", {"node.id == node-1"}}};
  const Values spread = {{"preferences", {{{"spread", "node.id"}}}}};
  // redis has both a named volume and a published port; the volume is the reason given.
  struct Case {
    const char* service;
    bool kept;
    const char* why;
  } cases[] = {{"redis", true, "named volume redis_cache"},
               {"nginx", true, "publishes a port"},
               {"fpm", false, ""},
               {"seleniumProxy", true, "binds /var/run/docker.sock"}};
  // Together with the lookup by name below, the equal count proves that no other service was
  // recorded. The order of the placements is left open.
  ASSERT_EQ(made->Placements.size(), std::size(cases));
  for (const auto& c : cases) {
    EXPECT_EQ(services[c.service]["deploy"]["placement"], c.kept ? kept : spread) << c.service;
    auto placed = std::ranges::find(made->Placements, std::string(c.service), &StackPlacement::Service);
    ASSERT_NE(placed, made->Placements.end()) << c.service;
    EXPECT_EQ(placed->Kept, c.kept) << c.service;
    EXPECT_EQ(placed->Why, c.why) << c.service;
    // Between them, redis and fpm have all four keys in the input, so none of these checks passes
    // merely because the key was never there.
    for (const char* gone : {"container_name", "restart", "depends_on", "profiles"})
      EXPECT_FALSE(services[c.service].contains(gone)) << c.service << " " << gone;
  }

  // A port on loopback cannot be published on a swarm: left out and said so; a public one is
  // published on the node that runs the task.
  EXPECT_FALSE(services["redis"].contains("ports"));
  EXPECT_EQ(made->LeftOut, (std::vector<std::string>{"redis: port 6379 (published on loopback only)"}));
  // The input publishes "443" as text in ingress mode; the result has a number and host mode. The
  // integers here equal the doubles that ParseYAML yields, as numbers compare by value.
  EXPECT_EQ(services["nginx"]["ports"],
            (Values{{{"mode", "host"}, {"target", 443}, {"published", 443}, {"protocol", "tcp"}}}));

  // Compose calls this condition "always", a swarm calls it "any".
  EXPECT_EQ(services["redis"]["deploy"]["restart_policy"]["condition"], "any");
  // shm_size becomes a tmpfs mount of the same 3221225472 bytes (3 GiB), placed after the bind
  // that was there already, hence back().
  EXPECT_EQ(services["fpm"]["volumes"].back(),
            (Values{{"type", "tmpfs"}, {"target", "/dev/shm"}, {"tmpfs", {{"size", 3221225472.0}}}}));
  EXPECT_FALSE(services["fpm"].contains("shm_size"));
  EXPECT_EQ(services["fpm"]["deploy"]["replicas"], 3);
  // Texts stay texts, also where YAML 1.1 would read another kind.
  EXPECT_EQ(services["fpm"]["environment"]["VEK_DEBUG"], "no");
  // A bare 4 would read back as a number, so this holds only if the writer quotes it.
  EXPECT_EQ(services["fpm"]["environment"]["VEK_WORKERS"], "4");
  // A replica's own container name becomes the task's own; another service's stays.
  EXPECT_EQ(services["fpm"]["environment"]["VEK_SELF_HOST"], "{{.Task.Name}}");
  // With three replicas a fixed vek-fpm-1 would be the same text in every task, while vek-redis-1
  // names a different service and so is no replica's own name.
  EXPECT_EQ(services["fpm"]["environment"]["VEK_OTHER_HOST"], "vek-redis-1");
}

TEST(StackDocument, RefusesWhatIsNoComposeDocument) {
  // In turn: services is a list, there are no services, and the top level is no table.
  for (const char* text : {"services: [a, b]\n", "just: text\n", "- a\n- b\n"})
    EXPECT_FALSE(MakeStackDocument(text, {"n", "/a"})) << text;
}

}  // namespace
}  // namespace vek::deploy
