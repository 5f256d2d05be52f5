/** The faint grid and the two glows behind the dashboard; they take no pointer input. */
export function BackgroundEffects() {
  return (
    <div className="vk-bg-effects" aria-hidden="true">
      <div className="vk-bg-grid" />
      <div className="vk-bg-glow vk-bg-glow--top" />
      <div className="vk-bg-glow vk-bg-glow--bottom" />
    </div>
  );
}
