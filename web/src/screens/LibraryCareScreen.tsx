export function LibraryCareScreen() {
  return <div class="page" />;
}
