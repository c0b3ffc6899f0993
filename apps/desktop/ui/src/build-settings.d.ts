// Filled in by the bundler from the build's environment.
declare const __TAGLOOM_MAKER_SITE__: string;
