// The planted dashboard's one route.
void mount_planted_routes(Router& router) {
  router.get("/api/planted", [](const HttpRequest&) { return HttpResponse::json(nullptr); });
}
