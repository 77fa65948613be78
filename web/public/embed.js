/* Velmora embed script: draws published forms and booking pages into other
   websites. This build has no public pages yet, so it leaves the page alone. */
(function () {})();
